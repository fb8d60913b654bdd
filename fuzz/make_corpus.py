#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_corpus.py. Each target's folder is
emptied and written anew, so the corpus always matches this script. What
long fuzz runs found beyond these seeds is kept apart, in fuzz/found/
(scripts/fuzz.sh --keep), and is not touched here.

The seeds are small valid inputs of each format the targets read, plus a
few near-misses. Nothing here uses the program's own code: the link CRC,
the tune index and the PNG encoder are written out below, each checked
against known values before anything is written.
"""

import os
import shutil
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


# ---------------------------------------------------------------- helpers

def put(target, name, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    path = os.path.join(ROOT, target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def pad_to(body, size):
    """Grows a text file to `size` bytes with one trailing comment line.

    Several targets derive the operating frequency from the input size, so
    a seed's length places it in a band."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    room = size - len(body)
    if room < 2:
        raise ValueError("seed of %d bytes does not fit in %d" % (len(body), size))
    return body + b";" + b"-" * (room - 2) + b"\n"


def size_for(freq_hz, per_byte):
    """Smallest size whose size * per_byte reaches freq_hz."""
    return -(-freq_hz // per_byte)


# ------------------------------------------------------- board link CRC-8

def crc8(data):
    """Dallas/Maxim CRC-8: reflected polynomial 0x8C, start 0, no final XOR."""
    crc = 0
    for byte in data:
        for _ in range(8):
            mix = (crc ^ byte) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            byte >>= 1
    return crc


assert crc8(b"123456789") == 0xA1  # the check value of this CRC


def frame(text):
    """An answer as the board sends it: upper-case CRC digits, then the text."""
    raw = text.encode("latin-1")
    return b"%02X" % crc8(raw) + raw


def st_answer(s0=0, s1=0, pin=0, fwd=0, refl=0, cur=0, t1=2048, t2=2048, prot=0, s3=0, peak=None):
    text = "ST%X%X%04d%04d%04d%04d%04d%04d%X%X%X0" % (
        s0, s1, pin, fwd, refl, cur, t1, t2, prot & 0x0F, prot >> 4, s3)
    if peak is not None:
        text += "%04d" % peak
    return text + ";"


def eeprom_answer(page, payload):
    return "ER%04d%s;" % (page, "".join("%02X" % b for b in payload))


# Link fuzzer's first byte: bit 0 direct decoder, bit 1 "CM" seen, bit 2 peak
# reading, bits 3-4 autotune phase.
STREAM, DIRECT, CM_SEEN, PEAK = 0x00, 0x01, 0x02, 0x04


def phase(n):
    return (n & 3) << 3


def link_seeds():
    t = "fuzz_link"
    sn = b"HF-AMP-0001234".ljust(32, b"\0")
    maker = b"QuvZef srl".ljust(32, b" ")
    answers = {
        "vs": "VSM1.05.02;",
        "sa1": "SA1;", "sa3": "SA3;", "sa_out": "SA7;",
        "fm": "FM000014070000;", "fm_zero": "FM000000000000;",
        "fa": "FA00014070000;", "mt_query": "MT100800002;", "fs": "FS10001;",
        "mp0": "MP0;", "mp1": "MP1;", "ts": "TS4095409515003700;",
        "tu": "TU;", "se": "SE;", "cp": "CPFFFF;",
        "at00": "AT00;", "at01": "AT01;", "at10": "AT10;", "at11": "AT11;", "at_bad": "AT21;",
        "ab0": "AB0;", "ab1": "AB1;", "an0": "AN0;", "an1": "AN1;",
        "fn": "FN1070;", "ps": "PS0001100000800050;", "sf": "SF3000004;",
        "mr0": "MR0;", "mr1": "MR1;", "gm": "GM00020100;",
        "gs": "GS0102030405;", "gs_short": "GS0102;",
        "er0": eeprom_answer(0, sn), "er1": eeprom_answer(1, maker),
        "er2_eu60": eeprom_answer(2, b"00" + b"V2.1\0\0"),
        "er2_usa120": eeprom_answer(2, b"11" + b"V3.0a\0"),
        "er3": eeprom_answer(3, b"0.999998500"), "er3_bad": eeprom_answer(3, b"2.500000000"),
        "er9": "ER0009;", "er0_short": "ER00001234;",
        "cm": "CM0.999998500;",
        "refused_q": "ST?;", "refused_x": "MT!;", "refused_amp": "AN&;",
        "unknown": "QQ12;",
        "st_idle": st_answer(),
        "st_tx": st_answer(s0=0x0C, s1=0x01, pin=300, fwd=900, refl=200, cur=1800, t1=2100, t2=1900, peak=950),
        "st_swr": st_answer(s1=0x03, pin=400, fwd=600, refl=590, cur=2500, t1=900, t2=800, peak=800),
        "st_prot": st_answer(s1=0x0D, fwd=100, prot=0x1F, t1=400, t2=300),
        "st_band": st_answer(s1=0x08, prot=0x40, s3=0x08),
        "st_micro": st_answer(prot=0xA0, t1=4095, t2=0),
        "st_nopeak": st_answer(s0=0x04, s1=0x01, fwd=50, refl=49),
        "st_short": "ST0012340000;",
        "st_hexjunk": "STZZ00000000000000000000000000GG0;",
    }
    # One answer straight into the decoder, status answers decoded.
    for name, text in answers.items():
        put(t, "direct_" + name, bytes([DIRECT | CM_SEEN]) + text.encode("latin-1"))
    put(t, "direct_st_peak", bytes([DIRECT | CM_SEEN | PEAK]) + st_answer(fwd=700, peak=990).encode())
    put(t, "direct_st_before_cm", bytes([DIRECT]) + st_answer(fwd=700).encode())
    put(t, "direct_empty", bytes([DIRECT]))

    # Byte streams as they arrive on the port.
    startup = ["VSM1.05.02;", answers["er0"], answers["er1"], answers["er2_usa120"], answers["er3"],
               "MP0;", "TS4095409515003700;", "FN1100;", "AN0;", "SA1;", "FS10001;", "MT100800002;",
               "PS0001100000800050;", "GM00020100;", "GS0102030405;", "CPFFFF;", "MR0;",
               "FA00001800000;", "CM0.999998500;"]
    put(t, "stream_startup", bytes([STREAM]) + b"".join(
        frame(a) + frame(st_answer()) for a in startup))
    put(t, "stream_operate", bytes([STREAM]) + b"".join(frame(a) for a in [
        "CM1.000000000;", st_answer(), "FM000014070000;", st_answer(s1=1, fwd=900, refl=150, peak=900),
        "AT01;", st_answer(s0=0x04, s1=1, fwd=950, refl=160), "AB1;", st_answer(s1=0x08),
        "SF3000004;", st_answer(s1=0x03, fwd=500, refl=480), "CPFFFF;", st_answer()]))
    put(t, "stream_status_cm", bytes([STREAM | CM_SEEN | PEAK]) + b"".join(
        frame(st_answer(s1=1, fwd=f, refl=f // 5, t1=2048 - f, t2=2000 - f, peak=f + 20))
        for f in (200, 600, 1000, 1400)))
    for n in (1, 2, 3):
        put(t, "stream_autotune_phase%d" % n, bytes([STREAM | CM_SEEN | phase(n)]) + b"".join(
            frame(st_answer(s1=1, pin=300, fwd=f, refl=r, t1=2000, t2=2000))
            for f, r in ((400, 300), (600, 100), (700, 20), (700, 5))))
    put(t, "stream_refusals", bytes([STREAM]) + b"".join(
        frame(a) for a in ["ST?;", "ST?;", "ST?;", "ST?;", "QQ;", "MT&;"]))
    # Near-misses: lower-case CRC digits, a wrong CRC, ';' too early, noise
    # before a frame, and a run of 500 bytes without ';'.
    good = frame("SA2;")
    put(t, "stream_lowercase_crc", bytes([STREAM]) + good[:2].lower() + good[2:] + frame("SA2;"))
    put(t, "stream_bad_crc", bytes([STREAM]) + b"00SA2;" + b";" + b"1;" + frame("AN1;"))
    put(t, "stream_noise_then_frame", bytes([STREAM]) + b"\xff\x00garbage" + frame("MR0;"))
    put(t, "stream_overflow", bytes([STREAM]) + b"7" * 505 + frame("CPFFFF;"))


# ------------------------------------------------------------- FT-817 CAT

def cat_seeds():
    t = "fuzz_cat"
    put(t, "14234560", bytes([0x01, 0x42, 0x34, 0x56, 0x01]))
    put(t, "3500000", bytes([0x00, 0x35, 0x00, 0x00, 0x00]))
    put(t, "7074000_usb", bytes([0x00, 0x70, 0x74, 0x00, 0x01]))
    put(t, "max", bytes([0x99, 0x99, 0x99, 0x99, 0x0C]))
    put(t, "zero", bytes(5))
    put(t, "long_answer", bytes([0x05, 0x03, 0x57, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03]))
    put(t, "not_bcd_low", bytes([0x01, 0x42, 0x3A, 0x56, 0x01]))
    put(t, "not_bcd_high", bytes([0xA0, 0x00, 0x00, 0x00, 0x01]))
    put(t, "four_bytes", bytes([0x01, 0x42, 0x34, 0x56]))


# ------------------------------------------- CAT answers to the client

def cat_answers_seeds():
    """The first byte chooses the read size (1 + b % 64), the rest is the line."""
    t = "fuzz_cat_answers"
    put(t, "one_answer", b"\x00" + b"FA00014200000;")
    put(t, "burst", b"\x3f" + b"FA00014200000;IF00014200000 0;?;MD3;")
    put(t, "split_reads", b"\x02" + b"FA00014200000;ID;DT001;")
    put(t, "byte_by_byte", b"\x00" + b"DT001;RX;")
    put(t, "longest", b"\x10" + b"y" * 199 + b";")
    put(t, "too_long_then_answer", b"\x07" + b"x" * 200 + b"ID;")
    put(t, "two_drops", b"\x05" + b"z" * 401 + b";")
    put(t, "no_semicolon", b"\x01" + b"DT001")
    put(t, "semicolons_only", b"\x00" + b";;;;")
    put(t, "binary", b"\x09" + bytes(range(256)))


# ------------------------------------------------- transceiver serial link

def trx_header(kind, sub, length):
    """Type, sub-type and four length characters, least significant nibble first."""
    return bytes([kind, sub]) + bytes(0x30 + ((length >> (4 * i)) & 0xF) for i in range(4))


def trx_nibbles(value, count):
    return bytes(0x30 + ((value >> (4 * i)) & 0xF) for i in reversed(range(count)))


def trx_params(hz=14070000, b0=0x00, mode=1, tx=0, b10=0x41, b11=0x45, pitch=700, offset=0, length=31):
    body = bytes([b0]) + trx_nibbles(hz, 8)
    body += bytes([0x80 | (tx << 6) | mode, b10, b11, 0x91, 0x43, 0x34, 0x32, 0x63, 0x65, 0x32, 0x65,
                   0x4A, 220, 60])
    body += trx_nibbles(pitch, 3) + trx_nibbles(offset & 0xFFFFF, 5)
    assert len(body) == 31
    body = body[:length]
    return trx_header(1, ord("1"), len(body)) + body


def trx_spectrum(length=1024, floor=67):
    body = bytes((floor + (i * 7) % 5 + (40 if 500 < i < 505 else 0)) & 0xFF for i in range(length))
    return trx_header(0, ord("0"), length) + body


def trx_seeds():
    t = "fuzz_trx_link"
    assert trx_header(1, ord("1"), 160)[2:] == bytes([0x30, 0x3A, 0x30, 0x30])
    put(t, "params", b"\x02" + trx_params())
    put(t, "params_vfo_b_cw", b"\x02" + trx_params(hz=7030000, b0=0x30, mode=4, pitch=750))
    put(t, "params_memory_tx", b"\x02" + trx_params(hz=3650000, b0=0x01, tx=1))
    put(t, "params_nine_bytes", b"\x02" + trx_params(length=9))
    put(t, "params_gate_closed_squelch_off", b"\x00" + trx_params(b10=0x40, b11=0x40) + trx_params(b11=0x40))
    put(t, "params_offset_negative", b"\x02" + trx_params(offset=-1) + trx_params(offset=-0x80000))
    put(t, "spectrum_to_client", b"\x03" + trx_params(mode=4, pitch=750) + trx_spectrum())
    put(t, "spectrum_offset_far", b"\x01" + trx_params(offset=0x7FFFF) + trx_spectrum())
    put(t, "spectrum_short", b"\x01" + trx_spectrum(600))
    put(t, "spectrum_tiny", b"\x01" + trx_spectrum(10))
    put(t, "oversized", b"\x01" + trx_header(0, ord("0"), 2100) + bytes([0x90]) * 2100)
    put(t, "high_types_then_params", b"\x02" + bytes([0x0F, 0x80, 0xFF]) + trx_params())
    put(t, "other_type", b"\x02" + trx_header(7, ord("1"), 3) + trx_params())
    put(t, "wrong_sub_type", b"\x02" + trx_header(1, ord("0"), 0) + trx_spectrum())
    put(t, "body_cut_short", b"\x02" + trx_params()[:20])
    put(t, "garbage_digits", b"\x03" + bytes([0x01, 0x31, 0xFF, 0x00, 0x41, 0x30]) + bytes(range(256)))


# --------------------------------------------------------- settings files

SETUP_DEFAULTS = [
    ("Passphrase", ""), ("EnableKeyb", "1"), ("EnableSpi", "0"), ("EnableTouch", "0"),
    ("DelayedTouch", "0"), ("EnableGPIO", "1"), ("EnableRead", "0"), ("EnableWrite", "0"),
    ("EnableCAT", "0"), ("EnableLinear", "1"), ("EnableTime", "1"), ("WebSocket", "1"),
    ("Pitch", "2500"), ("Quality", "100"), ("AudioIn", "plughw:1,0"), ("InChannels", "2"),
    ("AudioCompress", "30000"), ("AudioOut", "plughw:1,0"), ("Server", "127.0.0.1"),
    ("TcpPort", "6666"), ("CatPort", "/dev/KEVOCAT"), ("SerPort", "/dev/KEVOSER"),
    ("LinPort", "/dev/ttyAMA0"), ("NumAntenna", "1"), ("EnablePwrPeak", "0"), ("TempMode", "0"),
    ("FreqSensIn", "0"), ("FreqPeriodTime", "10"), ("AttenuatorTune", "0"), ("SWRescAutoTune", "0"),
    ("ViewTimeStr", "0"), ("ViewTemp", "0"), ("MaxTemperature", "700"), ("MaxTemperature2", "800"),
    ("AutoTuneMaxCicli", "0"), ("PowerUnits", "0"), ("SaveScreenIdx", "0"), ("AutoTuneMode", "0"),
    ("EnableFFT", "0"), ("Divide", "4"), ("MaxTempAllowed", "75"), ("MaxTempAllowed2", "85"),
    ("PSpar1", "1"), ("PSpar2", "1000"), ("Isteresi1", "3"), ("Isteresi2", "1"), ("PSpar3", "0"),
    ("PSpar4", "0"), ("OffsetPlot", "0"), ("RefLevelPlot", "0"), ("RefPosPlot", "10"),
    ("PointDivPlot", "10"), ("CatSerialPort", "/dev/KEVO817"), ("TUNEenabled", "0"),
    ("TUNEpttout", "1"), ("NumBanco", "0"), ("GMpar1", "2"), ("GMpar2", "100"), ("Peak_media", "2"),
    ("Peak_ValDec", "10"), ("Peak_TimeDec", "1"), ("Peak_Time", "3000"), ("MAXbank", "3"),
    ("BTN_longpress_Time", "5"), ("EnableDebug", "0"), ("Enable1600", "1"), ("EnableLOGTemp", "0"),
    ("AudioBuffers", "20"), ("AutoTuneTipo", "0"), ("CPUTempVentola", "80"), ("CPUPercVentola", "70"),
    ("ChunkTime", "10.000000"), ("BufferingTime", "100.000000"), ("FANmode", "0"), ("ViewType", "1"),
    ("ViewTX", "0"), ("WTenable", "0"), ("WTposition", "0"), ("WTscroll", "0"),
    ("WTminVal", "-140.000000"), ("WTmaxVal", "-40.000000"), ("LocalRemote", "0"),
]
assert len(SETUP_DEFAULTS) == 82


def setup_text(changes=None, eol="\n"):
    changes = changes or {}
    return "".join("%s: %s%s" % (k, changes.get(k, v), eol) for k, v in SETUP_DEFAULTS)


def setup_seeds():
    t = "fuzz_setup_file"
    # The first byte picks the file: '0' % 4 = 0 setup.txt, '1' config.txt,
    # '2' config_offset.txt, '3' name.txt.
    put(t, "setup_default", "0" + setup_text())
    put(t, "setup_edges", "0" + setup_text({
        "MaxTemperature": "150", "MaxTemperature2": "100", "OffsetPlot": "25", "NumAntenna": "3",
        "EnableDebug": "2", "TempMode": "1", "FANmode": "2", "WTenable": "1", "WTposition": "1",
        "Passphrase": "s3cret pass", "SWRescAutoTune": "150", "Peak_ValDec": "15",
        "BTN_longpress_Time": "8", "ChunkTime": "20.000000", "BufferingTime": "60.000000",
        "EnableFFT": "1", "Enable1600": "0", "NumBanco": "7", "MAXbank": "12", "LocalRemote": "1"}))
    put(t, "setup_crlf", "0" + setup_text({"FreqSensIn": "1", "AttenuatorTune": "3"}, eol="\r\n"))
    put(t, "setup_oddities", "0" + "".join([
        "EnableKeyb: \n",                      # empty char value
        "AudioIn: " + "hw:" + "9" * 40 + "\n",   # longer than its field
        "Server: 192.168.100.200.300.400\n",
        "TcpPort: 70000\n", "Divide: 12345\n", "MaxTempAllowed: abc\n",
        "PSpar2: -5\n", "CPUTempVentola: 0x50\n", "ChunkTime: 0.000000\n",
        "BufferingTime: 100.000000\n", "WTminVal: nan\n", "NumAntenna: 9\n",
        "Pitch: 2500\n", "Pitch: 2600\n",      # the later line wins
        "pitch: 1\n", "Unknown: 1\n", ";comment\n", "\n", "MaxTemperature:700\n",
        "LocalRemote: 1\r\r\n",
    ]))
    put(t, "setup_partial", "0EnableLinear: 0\nMaxTemperature: 650\nFANmode: 1\n")

    cal_row = "%s %s 100 1000 80 900 5 100 %s 5 12 30 150 1 2 3 4 5 6 7 8 9 10 11\n"
    put(t, "config_two_rows", "1;start end fwd rfl in corr limits spare\n" +
        cal_row % ("1800000", "29999999", "-0.007") + cal_row % ("30000000", "54000000", "0.01"))
    put(t, "config_bases", "1" + cal_row % ("0x1B7740", "03470000", "0") +
        cal_row % ("3500000", "7000000", "-1e-3") + "7000000 30000000 100\n\n" +
        cal_row % ("30000000", "54000000", "0"))
    put(t, "config_comments_only", "1;a\r\n;b\r\n")
    put(t, "config_crlf_zero_reading", "1" + (cal_row % ("1800000", "30000000", "0")).replace(
        " 1000 ", " -140 ").replace("\n", "\r\n") + "60000000 0 1 -100 1 -100 1 -150\r\n")

    put(t, "offset_default", "2KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n")
    put(t, "offset_bases", "2KostPWRIN: 0x96\r\nKostFORW: 0214\r\nKostREFL: -20\r\nKost: 1\r\n")
    put(t, "offset_partial", "2;offsets\nKostFORW: 99999999999\nKostREFL:100\n")

    put(t, "name_one", "3HF Linear 1 kW\n")
    put(t, "name_lines", "3first line\nsecond line\n°C unit 42")
    put(t, "name_long", "3" + "N" * 140 + "\n")


# ---------------------------------------------------------- band filters

FILTER_HEADER = (";Fstart(hz)\tFstop         enabled   : 1= abilitata, l'ordine delle righe corrisponde "
                 "al filtro di attivazione   j23 ultimo by pass (0 ,54000000)  verso esterno\n")
assert len(FILTER_HEADER.encode()) == 160


def filter_row(start, stop, enabled):
    return "%d\t\t%d\t\t%d \n" % (start, stop, enabled)


def filter_seeds():
    t = "fuzz_filter_file"
    per_byte = 104729  # the target's frequency per input byte
    rows = [(1800000, 2000000, 1), (3500000, 4000000, 1), (7000000, 7300000, 1),
            (10100000, 14350000, 1), (18068000, 21450000, 1), (24890000, 29700000, 1),
            (50000000, 54000000, 1), (0, 54000000, 1)]
    written = FILTER_HEADER + "".join(filter_row(*r) for r in rows)
    put(t, "written", written)
    # Sized so that the target's frequency lands on 6 m, 40 m and 20 m.
    put(t, "written_6m", pad_to(written, size_for(50100000, per_byte)))
    put(t, "rows_40m", pad_to("0 0 0\n7000000 7300000 2\n7000000 7300000 1\n", size_for(7100000, per_byte)))
    put(t, "rows_20m", pad_to(";x\n1800000 2000000 0\n0xD59F80 0xDAF9F0 1\n0 54000000 1\n",
                              size_for(14100000, per_byte)))
    put(t, "disabled_and_octal", ";x\n0 0 0\n1800000 2000000 0\n3500000 4000000 2\n;between\n"
        "0x9A1D20 0x9AE800 1\n014000000 016000000 1\n")
    put(t, "crlf_blank_more_rows", "\r\n".join(
        ["%d %d 1" % (i * 1000000, i * 1000000 + 999999) for i in range(10)] + ["", ""]))
    put(t, "odd_numbers", "-1 4294967296 255\n99999999999999999999 1 1\n 12 34 0x1\n1e6 2e6 1\n")


# ------------------------------------------------------- spectrum scales

def plot_line(level, pos, div, offset):
    return "%i %i %i %2.1f\n" % (level, pos, div, offset)


def plotter_seeds():
    t = "fuzz_plotter_file"
    put(t, "defaults", plot_line(0, 10, 10, 0.0) * 12)
    put(t, "per_band", "".join(plot_line(-10 * i, i % 11, 1 + i, i + 0.5) for i in range(12)))
    put(t, "comments_crlf_blank", ";level pos div offset\r\n\r\n" +
        "".join(plot_line(-20, 10, 10, 1.5).replace("\n", "\r\n") for _ in range(6)) +
        "; the upper bands\n  \t\n" + plot_line(-30, 8, 5, 2.0) * 6)
    put(t, "short", plot_line(-20, 10, 10, 0.0) * 3)
    put(t, "long", "".join(plot_line(-i, 5, 5, 0.0) for i in range(14)))
    put(t, "out_of_range", "-201 10 10 0.0\n201 10 10 0.0\n-20 11 10 0.0\n-20 -1 10 0.0\n"
        "-20 10 0 0.0\n-20 10 21 0.0\n-20 10 10 1e30\n-20 10 10 -250.0\n")
    put(t, "not_numbers", "abc 10 10 0.0\n-20 x 10 0.0\n-20 10 10 nan\n-20 10 10 inf\n-20,10,10,1.5\n"
        "-20\n-20 10 10\n99999999999999999999 10 10 0.0\n0x10 010 1e1 0x1p3\n-20 10 10 1.5 tail\n")
    put(t, "long_line", "-20 10 10 " + "9" * 300 + "\n" + plot_line(-20, 10, 10, 0.0))


# ----------------------------------------------------------- bank files

BAND_PLAN = [("160m", 1800000, 2000000), ("80m", 3500000, 4000000), ("60m", 5330500, 5450000),
             ("40m", 7000000, 7300000), ("30m", 10100000, 10150000), ("20m", 14000000, 14350000),
             ("17m", 18068000, 18168000), ("15m", 21000000, 21450000), ("12m", 24890000, 24990000),
             ("10m", 28000000, 29700000), ("6m", 50000000, 54000000)]


def bank_row(name, start, stop, amp=0, ant=1, byp=1, att=0, pwr=0.0):
    return "%s %d %d %d %d %d %d %2.1f\n" % (name, start, stop, amp, ant, byp, att, pwr)


def bank_seeds():
    t = "fuzz_bank_file"
    per_byte = 104729
    factory = "!Gen\n" + "".join(bank_row(*b) for b in BAND_PLAN)
    put(t, "factory", factory)
    put(t, "factory_6m", pad_to(factory, size_for(50100000, per_byte)))
    set_rows = "".join(bank_row(n, s, e, amp=i % 2, ant=1 + i % 3, byp=(i // 2) % 2, att=i % 4,
                                pwr=(i * 0.4) % 5.1)
                       for i, (n, s, e) in enumerate(BAND_PLAN))
    put(t, "quv_settings", "!Quv\n;bank 3\n" + set_rows)
    put(t, "ft817_crlf", ("!817\n" + set_rows).replace("\n", "\r\n"))
    put(t, "one_row_80m", pad_to(bank_row("80m", 3500000, 4000000, 1, 2, 0, 3, 2.5),
                                 size_for(3600000, per_byte)))
    put(t, "zero_start_reinit", "!Gen\n" + bank_row("160m", 1800000, 2000000, 1, 1, 0, 0, 1.0) +
        bank_row("bad", 0, 4000000, 1, 1, 0, 0, 1.0))
    put(t, "long_name_and_bases", "!Xyz\n!Quv\n" + "VeryLongBandName 0x1B7740 03640000 1 3 0 2 4.9\n"
        "abcdefg 7000000 7300000 1 2 1 1 5.0\n\nx\n" +
        bank_row("12m", 24890000, 24990000, 7, 9, 2, 8, 7.5) + "\t20m 14000000 14350000 1 1 0 0 -1\n")
    put(t, "twelve_rows", "!Gen\n" + "".join(bank_row("b%d" % i, 1000000 * (i + 1), 1000000 * (i + 1) + 500000)
                                             for i in range(12)))


# ------------------------------------------------------------ tune files

ATU_STEPS = [(0, 2000), (1800000, 2000), (2000000, 4000), (3500000, 4000), (4000000, 5000),
             (5330000, 5000), (5400000, 5000), (7000000, 5000), (7300000, 5000), (10100000, 10000),
             (10150000, 10000), (14000000, 10000), (14350000, 10000), (18000000, 10000),
             (18170000, 10000), (21000000, 20000), (21500000, 25000), (24850000, 25000),
             (25000000, 25000), (28000000, 25000), (29700000, 50000), (50000000, 50000),
             (54000000, -1)]


def atu_index(f):
    """Tune index of a frequency, and its segment's first and end index."""
    first = 0
    row = 21
    for i in range(21):
        if ATU_STEPS[i][0] <= f < ATU_STEPS[i + 1][0]:
            row = i
            break
        first += (ATU_STEPS[i + 1][0] - ATU_STEPS[i][0]) // ATU_STEPS[i][1]
    else:
        first = sum((ATU_STEPS[i + 1][0] - ATU_STEPS[i][0]) // ATU_STEPS[i][1] for i in range(21))
    s, p = ATU_STEPS[row]
    e = ATU_STEPS[row + 1][0]
    idx = first + (f - s + p // 2) // p + (1 if f > e else 0)
    return idx, first, first + (e - s) // p


for _f, _want in ((1840000, 920), (14074000, 3117), (7100999, 2120), (54000000, 4649), (1999999, 1000)):
    assert atu_index(_f)[0] == _want, (_f, atu_index(_f))


def atu_freq(idx):
    first = 0
    for i in range(22):
        s, p = ATU_STEPS[i]
        n = (ATU_STEPS[i + 1][0] - s) // p
        if idx <= first + n:
            return s + (idx - first) * p
        first += n
    return 54000000


def tune_line(idx, mode, l, c, stored=1):
    return "%d %d %d %d %d %d\n" % (idx, atu_freq(idx), stored, mode, l, c)


def tune_seeds():
    t = "fuzz_tune_file"
    per_byte = 9973  # the target recalls at size * 9973 Hz

    def sized(lines, freq):
        size = size_for(freq, per_byte)
        return pad_to("".join(lines), size), atu_index(size * per_byte)

    # A tune stored at the recall's own index (160 m).
    probe = atu_index(size_for(1840000, per_byte) * per_byte)[0]
    body, (idx, first, end) = sized([tune_line(probe, 1, 100, 37), tune_line(probe + 3, 2, 511, 511)], 1840000)
    assert idx == probe
    put(t, "exact_160m", body)
    # Only neighbours of the same segment hold a tune (80 m): the nearest wins.
    probe = atu_index(size_for(3600000, per_byte) * per_byte)[0]
    body, (idx, first, end) = sized([tune_line(probe - 5, 2, 12, 300), tune_line(probe + 5, 1, 40, 2)], 3600000)
    assert first < probe - 5 and probe + 5 < end
    put(t, "nearest_80m", body)
    # A tune only in the previous segment is never used (40 m).
    probe = atu_index(size_for(7100000, per_byte) * per_byte)
    body, _ = sized([";bank 5 antenna 2\n", tune_line(probe[1] - 1, 1, 9, 9), tune_line(probe[1] + 40, 3, 0, 0)],
                    7100000)
    put(t, "other_segment_40m", body)
    put(t, "overwrite_and_range", "".join([
        tune_line(4000, 2, 100, 37), tune_line(4000, 1, 5, 6), "5000 54000000 1 1 1 1\n",
        "-1 0 1 1 1 1\n", "\n", tune_line(4648, 2, 65535, 70000), "4649 54000000 1 1 1 1\n"]))
    put(t, "crlf_comments", (";idx freq stored mode L C\n" + tune_line(920, 1, 1, 0) +
                             tune_line(3117, 2, 100, 37) + "3118 14080000 1 2\n" + "x y z\n").replace("\n", "\r\n"))
    put(t, "one_line", tune_line(3117, 2, 100, 37))


# ------------------------------------------------------------- fan tables

def fan_prefix(temp1, temp2, cpu, limit):
    """A comment line whose bytes also give the target its temperatures:
    floats at 0..12 (board), 16..28 (heat sink), 32..44 (processor) and 48
    (the limit). Its first byte is the ';'."""
    values = list(temp1) + list(temp2) + list(cpu) + [limit]
    raw = bytearray(b"".join(struct.pack("<f", v) for v in values))
    for i in range(len(raw)):
        # Keep the line one line: no line ends, no NUL. Only low mantissa
        # bytes change, so each value moves by a tiny fraction.
        if raw[i] in (0x00, 0x0A, 0x0D):
            assert i % 4 < 2, "a float's high bytes would break the line"
            raw[i] = 0x01
    raw[0] = ord(";")
    return bytes(raw) + b"\n"


def fan_seeds():
    t = "fuzz_fan_table"
    default = "45 70\n50 80\n55 100\n"
    put(t, "default", default * 2)
    put(t, "comments_crlf", ";T percent\r\n40 0\r\n45 50.5\r\n50 80\r\n\r\n60 100\r\n")
    put(t, "ssb_dig", "35 20\n45 60\n55 100\n;ssb\n30 10\n40 50\n50 90\n")
    put(t, "odd_rows", "70 100\n-5 -10\n45\nx 1\n50 150\n 1e1 2e1 3\n")
    # Temperatures across the table and the alarm bands (limit 70, hysteresis
    # from the size): below, on rows, warning band, over the limit.
    put(t, "temps_rising", fan_prefix([40, 47, 52, 60], [66.9, 67.5, 70.5, 71], [75, 80, 85, 40], 70.0) +
        default.encode() + b"40 30\n50 70\n60 100\n")
    put(t, "temps_falling", fan_prefix([60, 52, 49.5, 48.9], [71, 68, 66.9, 20], [82, 79.5, 70, 30], 70.0) +
        default.encode() + b"45 70\n50 80\n55 100\n")
    put(t, "temps_extreme", fan_prefix([-40, 0.75, 150, 1e6], [-1e6, 101, 25, 24.99], [120, -10, 0.75, 90], 20.0) +
        b"45 0\n")


# ----------------------------------------------------------------- text

def text_seed(x, y, slot, text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return struct.pack("<hhB", x, y, slot) + text


def text_seeds():
    t = "fuzz_text"
    put(t, "ascii", text_seed(10, 30, 0, "SAVE Tune 14.074 MHz"))
    put(t, "degree", text_seed(600, 460, 1, "Tbrd: 45.2°C  Thsk: 38.0°C"))
    put(t, "multibyte", text_seed(100, 200, 1, "ÀÉñ ✓ € ΩΣ 😀 \U0010FFFF"))
    put(t, "invalid", text_seed(200, 100, 0, b"a\xc3\x28b\xe0\x80\x80\xed\xa0\x80\xf0\x8f\x80\x80"
                                             b"\xf4\x90\x80\x80\xf5\xff\x80\xc1\xbf\xe2\x82"))
    put(t, "lone_lead_end", text_seed(5, 20, 1, b"Menu\xc3"))
    put(t, "edges", text_seed(790, 479, 0, "Wrap past the right edge and bottom"))
    put(t, "negative", text_seed(-30, 5, 1, "Above the top and left"))
    put(t, "far", text_seed(-1199, 799, 0, "Off the buffer"))
    put(t, "empty_text", text_seed(0, 0, 0, ""))


# ------------------------------------------------------------------ PNG

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data, crc=None):
    body = kind + data
    if crc is None:
        crc = zlib.crc32(body) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + body + struct.pack(">I", crc)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bpp, kinds):
    """Applies PNG filters (kind per row, cycling) to raw scanlines."""
    out = bytearray()
    prev = bytes(len(rows[0])) if rows else b""
    for n, row in enumerate(rows):
        kind = kinds[n % len(kinds)]
        line = bytearray()
        for i, x in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
            line.append((x - pred) & 0xFF)
        out.append(kind)
        out += line
        prev = row
    return bytes(out)


def row_bytes(width, depth, ctype):
    return (width * CHANNELS[ctype] * depth + 7) // 8


def pixel_rows(width, height, depth, ctype):
    """A small pattern, valid for every depth and colour type."""
    rows = []
    for y in range(height):
        n = row_bytes(width, depth, ctype)
        rows.append(bytes(((x * 37 + y * 91) ^ (x * y)) & 0xFF for x in range(n)))
    if ctype == 3:  # palette indices must stay inside a 4-entry palette
        mask = {1: 0x55, 2: 0x55, 4: 0x33, 8: 0x03}[depth]
        rows = [bytes(b & mask for b in r) for r in rows]
    return rows


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def interlaced_rgba8(width, height, pixels, kinds):
    out = b""
    for x0, y0, dx, dy in ADAM7:
        xs = range(x0, width, dx)
        ys = range(y0, height, dy)
        if not xs or not ys:
            continue
        rows = [b"".join(pixels[y][x * 4:x * 4 + 4] for x in xs) for y in ys]
        out += filter_rows(rows, 4, kinds)
    return out


def png(width, height, depth=8, ctype=6, interlace=0, rows=None, kinds=(0, 1, 2, 3, 4), extra=b"",
        idat_split=0, level=9, ihdr=None, after_plte=b""):
    if rows is None:
        rows = pixel_rows(width, height, depth, ctype)
    bpp = max(1, CHANNELS[ctype] * depth // 8)
    raw = interlaced_rgba8(width, height, rows, kinds) if interlace else filter_rows(rows, bpp, kinds)
    data = zlib.compress(raw, level)
    header = ihdr if ihdr is not None else struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, interlace)
    out = PNG_SIGNATURE + chunk(b"IHDR", header) + extra
    if ctype == 3:
        out += chunk(b"PLTE", bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255]))
    out += after_plte
    if idat_split:
        for i in range(0, len(data), idat_split):
            out += chunk(b"IDAT", data[i:i + idat_split])
    else:
        out += chunk(b"IDAT", data)
    return out + chunk(b"IEND", b"")


def png_seeds():
    t = "fuzz_png"
    # Accepted: 8-bit RGBA, any size up to the display's 800 x 480.
    put(t, "rgba8_8x8", png(8, 8))
    put(t, "rgba8_8x8_interlaced", png(8, 8, interlace=1))
    put(t, "rgba8_1x1", png(1, 1, kinds=(0,)))
    put(t, "rgba8_13x5_split_idat", png(13, 5, idat_split=16, kinds=(4, 3, 2, 1, 0)))
    put(t, "rgba8_ancillary", png(8, 8, extra=chunk(b"gAMA", struct.pack(">I", 45455)) +
        chunk(b"sRGB", b"\0") + chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)) +
        chunk(b"tEXt", b"Comment\0background") + chunk(b"tIME", struct.pack(">HBBBBB", 2024, 5, 1, 12, 0, 0)) +
        chunk(b"zTXt", b"Title\0\0" + zlib.compress(b"status")) + chunk(b"bKGD", bytes(6)) +
        chunk(b"prIv", b"private chunk")))
    full = [bytes(800 * 4)] * 480
    put(t, "rgba8_800x480", png(800, 480, rows=full, kinds=(0,)))
    put(t, "rgba8_800x280", png(800, 280, rows=[bytes(800 * 4)] * 280, kinds=(2,)))
    # Rejected: too wide, too tall (the header alone decides).
    put(t, "rgba8_801x480", png(801, 480, rows=[bytes(801 * 4)] * 480, kinds=(0,)))
    put(t, "rgba8_800x481", png(800, 481, rows=[bytes(800 * 4)] * 481, kinds=(0,)))
    # Rejected: every other depth and colour type.
    for ctype, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (16,))):
        for depth in depths:
            put(t, "type%d_depth%d_8x8" % (ctype, depth), png(8, 8, depth, ctype))
    put(t, "palette8_trns", png(8, 8, 8, 3, after_plte=chunk(b"tRNS", b"\x00\x80")))
    # Near-misses.
    good = png(8, 8)
    put(t, "bad_signature", PNG_SIGNATURE[:7] + b"\x0b" + good[8:])
    put(t, "signature_only", PNG_SIGNATURE)
    put(t, "truncated_header", good[:20])
    put(t, "truncated_idat", good[:len(good) - 30])
    idat_at = good.index(b"IDAT") - 4
    idat_len = struct.unpack(">I", good[idat_at:idat_at + 4])[0]
    bad_crc = bytearray(good)
    bad_crc[idat_at + 8 + idat_len] ^= 0xFF
    put(t, "idat_bad_crc", bytes(bad_crc))
    put(t, "ihdr_bad_crc", PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 6, 0, 0, 0), crc=0) +
        good[33:])
    put(t, "ihdr_zero_width", png(1, 8, ihdr=struct.pack(">IIBBBBB", 0, 8, 8, 6, 0, 0, 0)))
    put(t, "ihdr_bad_type", png(8, 8, ihdr=struct.pack(">IIBBBBB", 8, 8, 8, 5, 0, 0, 0)))
    put(t, "bad_filter_byte", PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0)) +
        chunk(b"IDAT", zlib.compress(b"\x05" + bytes(8) + b"\x00" + bytes(8))) + chunk(b"IEND", b""))
    put(t, "short_image_data", PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 6, 0, 0, 0)) +
        chunk(b"IDAT", zlib.compress(bytes(33 * 3))) + chunk(b"IEND", b""))
    put(t, "bad_zlib", PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 6, 0, 0, 0)) +
        chunk(b"IDAT", b"\x78\x9c\xff\xff\xff\xff") + chunk(b"IEND", b""))
    put(t, "no_idat", PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 6, 0, 0, 0)) +
        chunk(b"IEND", b""))


# ------------------------------------------------------ remote client (hfamp-remote)

def ws_frame(kind, data=b"", long_form=False):
    """A server frame: 0x82, the length (7-bit, or 126 and 16 bits), type, data."""
    payload = kind + data
    if long_form or len(payload) > 125:
        return b"\x82\x7e" + struct.pack(">H", len(payload)) + payload
    return b"\x82" + bytes([len(payload)]) + payload


def status_record(band=b"20m ", alarm=b"0", tail=b"\x00"):
    rec = (band + b"1100T0" + b"001.20" + b"050.00" + b"003.50" + b"38.5" + b"13.8" + b"09.1" + b"02" +
           alarm + b"1.61 2.07     " + tail)
    assert len(rec) == 58
    return rec


def remote_client_seeds():
    t = "fuzz_remote_client"
    st = ws_frame(b"ST", status_record())
    assert len(st) == 62
    hb = ws_frame(b"HB", struct.pack(">IIII", 1000, 42, 1000, 494000))
    cf = ws_frame(b"CF", b"\x00\x00" + struct.pack(">IIII", 24000, 1, 20000, 10000))
    sp = ws_frame(b"SP", struct.pack(">II", 1100, 1024) + bytes(76) + bytes(436))
    assert len(sp) == 526
    so = ws_frame(b"SO", bytes(1920))
    pa = ws_frame(b"PA", bytes(range(31)))
    ca = ws_frame(b"CA", b"FA00014070000;")
    # mode 0: the server's stream, in pieces of (second byte + 1) bytes
    put(t, "stream_whole", b"\x00\xff" + st + hb + cf + sp + so + pa + ca)
    put(t, "stream_bytewise", b"\x00\x00" + st + hb + ca + st)
    put(t, "stream_alarm_band_outside", b"\x00\x10" + ws_frame(b"ST", status_record(b"----", b"\x10", b"\x01")))
    put(t, "status_garbage_fields", b"\x00\x3c" + ws_frame(b"ST", bytes((200 + i) % 256 for i in range(58))))
    put(t, "short_status", b"\x00\x05" + ws_frame(b"ST", b"0" * 8))
    put(t, "oversized_status", b"\x00\x07" + b"\x82\x7e\xff\xffST")
    put(t, "masked", b"\x00\x07" + b"\x82\x8a\x01\x02\x03\x04HB" + bytes(8))
    put(t, "length_64", b"\x00\x07" + b"\x82\x7f" + bytes(8))
    put(t, "text_frame", b"\x00\x07" + b"\x81\x02ST")
    put(t, "no_type", b"\x00\x07" + b"\x82\x01S")
    put(t, "cut_mid_frame", b"\x00\x07" + st[:30])
    # mode 1: answers to the upgrade request
    good = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n")
    put(t, "answer_good", b"\x01\x00" + good)
    put(t, "answer_refused", b"\x01\x00" + b"HTTP/1.1 400 Bad Request\r\n\r\n")
    put(t, "answer_wrong_accept", b"\x01\x00" + good.replace(b"xOo=", b"xOo"))
    put(t, "answer_no_lines", b"\x01\x00" + b"HTTP/1.1 101")
    # mode 2: command lines
    for i, line in enumerate([b"ST KEVOAN2", b"HB", b"CA FA00014070000;", b"CF 24000 1 20000 10000 4 7",
                              b"CW T", b"SC 0a1B 2c", b"PA FF", b"CF 1 2 3", b"SC 0g", b"XY 1", b"ST " + b"k" * 124]):
        put(t, "command_%02d" % i, b"\x02\x00" + line)
    # mode 0 with audio: a "CF" echo, then "SO" packets as it says; and
    # packets of unknown coding (raw 2.5 ms of silence reads as Opus too)
    celt20 = b"\xfc" + bytes(range(1, 60))          # 20 ms CELT, one frame
    celt10_odd = b"\xf4" + bytes(range(7, 50))     # 10 ms, odd size: Opus for sure
    put(t, "stream_audio_told_opus", b"\x00\x20" + ws_frame(b"CF", b"\x00\x00" + struct.pack(">IIII", 24000, 1, 20000, 20000))
        + ws_frame(b"SO", celt20, long_form=True) + ws_frame(b"SO", b"\xff\x00", long_form=True)
        + ws_frame(b"SO", b"", long_form=True) + ws_frame(b"SO", celt20, long_form=True))
    put(t, "stream_audio_told_raw", b"\x00\xff" + ws_frame(b"CF", b"\x00\x00" + struct.pack(">IIII", 0, 0, 2500, 2500))
        + ws_frame(b"SO", bytes(range(256)) * 2) + ws_frame(b"SO", bytes(479)))
    put(t, "stream_audio_guess_silence", b"\x00\xff" + ws_frame(b"SO", bytes(480)) * 9)
    put(t, "stream_audio_guess_opus", b"\x00\x40" + ws_frame(b"SO", celt10_odd, long_form=True)
        + ws_frame(b"SO", celt20, long_form=True) * 3)
    # mode 3: packets after a 16-bit length; second byte: told, Opus, length / 2.5 ms
    def packets(*ps):
        return b"".join(struct.pack(">H", len(p)) + p for p in ps)
    put(t, "packets_told_opus", b"\x03\xc8" + packets(celt20, celt10_odd, b"\xff\x00", b"", bytes(1400)))
    put(t, "packets_told_raw", b"\x03\x84" + packets(bytes(1920), bytes(1921), b""))
    put(t, "packets_unknown", b"\x03\x00" + packets(*([bytes(480)] * 10 + [celt10_odd, bytes(1920)])))
    put(t, "packets_cut_length", b"\x03\x00" + b"\xff\xff" + celt20)


# ------------------------------------------------------ WebSocket server

WS_REQUEST_LINES = [
    b"GET /chat HTTP/1.1\r\n",
    b"Host: amp.local:6666\r\n",
    b"Sec-WebSocket-Version: 13\r\n",
    b"Sec-WebSocket-Protocol: chat\r\n",
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
    b"Connection: keep-alive, Upgrade\r\n",
    b"Upgrade: websocket\r\n",
]


def ws_request(skip=None, connection=None, extra=b""):
    lines = [connection if (i == 5 and connection) else l for i, l in enumerate(WS_REQUEST_LINES) if i != skip]
    return b"".join(lines) + extra + b"\r\n"


def ws_text(payload, key=b"\x12\x34\x56\x78"):
    """A client text frame: 7-bit length, top bit clear, 4-byte XOR key."""
    assert len(payload) <= 125
    return b"\x81" + bytes([len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_binary(kind, data=b""):
    """A client binary frame, unmasked: 7-bit length, or 126 and 16 bits."""
    payload = kind + data
    if len(payload) > 125:
        return b"\x82\x7e" + struct.pack(">H", len(payload)) + payload
    return b"\x82" + bytes([len(payload)]) + payload


def ws_server_seeds():
    t = "fuzz_ws_handshake"
    put(t, "request", ws_request())
    put(t, "standard_connection", ws_request(connection=b"Connection: Upgrade\r\n"))
    put(t, "lf_only", ws_request().replace(b"\r\n", b"\n"))
    for i in range(7):
        put(t, "without_line_%d" % i, ws_request(skip=i))
    put(t, "no_blank_line", ws_request()[:-2])
    put(t, "long_line", ws_request(extra=b"X-Long: " + b"a" * 1500 + b"\r\n"))
    put(t, "long_key", ws_request().replace(b"dGhlIHNhbXBsZSBub25jZQ==", b"k" * 900))
    put(t, "duplicate_lines", b"GET / HTTP/1.1\r\n" * 8 + b"\r\n")
    put(t, "mixed_case_names", b"".join(
        l.split(b":", 1)[0].swapcase() + b":" + l.split(b":", 1)[1] if b":" in l else l
        for l in WS_REQUEST_LINES) + b"\r\n")

    t = "fuzz_ws_frames"
    login = ws_text(b"Afuzz12")
    cf = ws_binary(b"CF", b"\x00\x01" + struct.pack(">iiiii", 24000, 0, 20000, 10000, 12))
    cw = ws_binary(b"CW", struct.pack(">II", 1700000000, 250000) + b"T")
    so_raw = ws_binary(b"SO", bytes(range(256)) * 3)
    put(t, "login_heartbeat", b"\x00" + login + ws_binary(b"HB", bytes(range(1, 9))))
    put(t, "wrong_passphrase", b"\x00" + ws_text(b"Afuzz13") + ws_binary(b"HB", bytes(8)))
    put(t, "empty_text", b"\x00" + ws_text(b""))
    put(t, "before_login", b"\x00" + ws_binary(b"ST", b"KEVOAN2") + login + ws_binary(b"ST", b"KEVOAN2"))
    put(t, "commands", b"\x01" + b"".join(ws_binary(b"ST", c) for c in (
        b"KEVOFT00", b"KEVOFT01", b"KEVOFT02", b"KEVOFD3", b"KEVOAN2", b"KEVOAN0", b"KEVOAT1", b"KEVOAT99",
        b"KEVORE", b"KEVOTU0", b"KEVOTU1", b"KEVOBANK", b"NOTHING")))
    put(t, "audio_config_cw", b"\x01" + cf + cw + cw.replace(b"T", b"R"))
    put(t, "cat_and_link", b"\x01" + ws_binary(b"CA", b"FA00014070000;") + ws_binary(b"CA", b"XX;") +
        ws_binary(b"SC", b"\x01\x02") + ws_binary(b"PA", b"abc"))
    put(t, "audio_raw", b"\x03" + so_raw + ws_binary(b"SP", bytes(20)))
    put(t, "audio_opus_garbage", b"\x01" + ws_binary(b"SO", b"\xff\xfe\xfd" * 40))
    put(t, "text_32bit", b"\x00" + b"\x81\x87" + struct.pack(">I", 7 + 4) + bytes(7 + 2))
    put(t, "text_32bit_wrong", b"\x00" + b"\x81\x87" + struct.pack(">I", 99) + bytes(7))
    put(t, "masked_standard", b"\x00" + b"\x81\x87\x11\x22\x33\x44" + bytes(7))
    put(t, "oversized_16bit", b"\x01" + b"\x82\x7e\x0f\xa0SO" + bytes(4000 - 2) + ws_binary(b"HB", bytes(8)))
    put(t, "oversized_32bit", b"\x01" + b"\x82\xff" + struct.pack(">I", 3000) + bytes(2998) + ws_binary(b"HB"))
    put(t, "cut_mid_frame", b"\x01" + ws_binary(b"HB", bytes(8))[:5])
    put(t, "short_binary", b"\x01" + b"\x82\x00" + b"\x82\x01H" + ws_binary(b"HB", bytes(8)))
    put(t, "unknown_types", b"\x01" + ws_binary(b"ZZ", b"x") + b"\x80\x02ab" + b"\x81\x7e\x00\x02hi")
    put(t, "ping_pong_close", b"\x01" + b"\x89\x04ping" + ws_binary(b"ST", b"KEVOFD3") + b"\x8a\x00" +
        b"\x89\x00" + b"\x88\x02\x03\xe8" + ws_binary(b"HB", bytes(8)))
    put(t, "close_before_login", b"\x00" + b"\x89\x02hi" + b"\x88\x00" + login)
    put(t, "short_frames_then_command", b"\x01" + b"\x82\x00" + b"\x82\x01Q" + b"\x83\x02xy" +
        ws_binary(b"ST", b"KEVOFD3"))


# ------------------------------------------------------------ web panel

HEADER, SESSION, JSON_TYPE, TICK = 0x01, 0x02, 0x04, 0x08
SECOND, HALF_HOUR, BACK = 0x10, 0x20, 0x30
NO_PASSPHRASE, OTHER_PEER = 0x40, 0x80


def web_request(flags, method, target, cookie="", body=""):
    """One request of fuzz_web_request: flags, then method, target and
    cookie lines, then the body. Requests are split at NUL bytes, so the
    flags are never 0."""
    if not flags:
        raise ValueError("flags 0 would split the input")
    return bytes([flags]) + ("%s\n%s\n%s\n%s" % (method, target, cookie, body)).encode("utf-8")


def web_requests(*requests):
    return b"\x00".join(requests)


def web_request_seeds():
    t = "fuzz_web_request"
    s = SESSION
    login = '{"passphrase":"fuzz passphrase"}'
    put(t, "page", web_request(TICK, "GET", "/"))
    put(t, "asset_post", web_request(HEADER, "POST", "/panel.js"))
    put(t, "status", web_request(s, "GET", "/api/status"))
    put(t, "history", web_requests(web_request(s | TICK | SECOND, "GET", "/api/history?seconds=900"),
                                   web_request(s | TICK | SECOND, "GET", "/api/history?seconds=%35"),
                                   web_request(s, "GET", "/api/history?seconds=9x")))
    put(t, "tunes", web_requests(web_request(s, "GET", "/api/tunes"),
                                 web_request(s, "GET", "/api/tunes?bank=0&antenna=3"),
                                 web_request(s, "GET", "/api/tunes?bank=99999999999&antenna=-1")))
    put(t, "display", web_requests(web_request(s, "GET", "/api/display?after=0"),
                                   web_request(s, "GET", "/api/display?after=18446744073709551615"),
                                   web_request(s, "GET", "/api/display?after=%zz")))
    put(t, "info", web_request(s, "GET", "/api/info"))
    put(t, "keys", web_requests(web_request(s | HEADER, "POST", "/api/keys/3/down"),
                                web_request(s | HEADER | TICK | SECOND, "POST", "/api/keys/3/down"),
                                web_request(s | TICK | SECOND, "GET", "/api/status"),
                                web_request(s | TICK | SECOND, "GET", "/api/status"),
                                web_request(s | HEADER, "POST", "/api/keys/3/up"),
                                web_request(s | HEADER, "POST", "/api/keys/7/down")))
    put(t, "login", web_request(HEADER | JSON_TYPE, "POST", "/api/login", "", login))
    put(t, "login_again", web_request(s | HEADER | JSON_TYPE, "POST", "/api/login", "theme=dark", login))
    put(t, "login_bodies", web_requests(
        web_request(HEADER | JSON_TYPE, "POST", "/api/login", "", '{"passphrase":5}'),
        web_request(HEADER | JSON_TYPE, "POST", "/api/login", "", '["passphrase"]'),
        web_request(HEADER | JSON_TYPE, "POST", "/api/login", "", '{"passphrase":"a\\u0000b"}'),
        web_request(HEADER | JSON_TYPE, "POST", "/api/login", "", '{"passphrase":"%s"}' % ("x" * 100)),
        web_request(HEADER, "POST", "/api/login", "", login)))
    put(t, "throttle", web_requests(
        *[web_request(HEADER | JSON_TYPE, "POST", "/api/login", "", '{"passphrase":"guess"}')] * 4,
        web_request(HEADER | JSON_TYPE | SECOND, "POST", "/api/login", "", login),
        web_request(HEADER | JSON_TYPE | OTHER_PEER, "POST", "/api/login", "", login)))
    put(t, "no_passphrase", web_requests(
        web_request(HEADER | JSON_TYPE | NO_PASSPHRASE, "POST", "/api/login", "", login),
        web_request(s | NO_PASSPHRASE, "GET", "/api/status")))
    put(t, "logout", web_requests(web_request(s | HEADER, "POST", "/api/logout"),
                                  web_request(s, "GET", "/api/status")))
    put(t, "idle", web_requests(web_request(s | HALF_HOUR | TICK, "GET", "/api/status"),
                                web_request(s | BACK, "GET", "/api/info")))
    put(t, "no_header", web_request(s, "POST", "/api/keys/1/down"))
    put(t, "cookies", web_requests(
        web_request(TICK, "GET", "/api/status", "hfamp_session=0123456789abcdef0123456789abcdef"),
        web_request(TICK, "GET", "/api/status", "a=b; hfamp_session = 0123456789ABCDEF0123456789abcdef ;c"),
        web_request(s, "GET", "/api/status", "hfamp_session=\"x\"")))
    put(t, "methods", web_requests(web_request(s, "HEAD", "/"), web_request(s, "PUT", "/api/status"),
                                   web_request(s, "GET", "/api/login"), web_request(s, "GET", "/world"),
                                   web_request(s, "GET", "/api/nothing")))


# ------------------------------------------------------- update scripts

def update_output_seeds():
    t = "fuzz_update_output"
    put(t, "success", "Checking for updates...\nDownloading package 01.062\nALLOK\n")
    put(t, "error_line", "Checking\nPackage checksum mismatch\nKEVOE err 17 package check failed\n")
    put(t, "error_then_success", "first\nKEVOE err 5\nretry\nALLOK\n")
    put(t, "two_errors", "one\nKEVOE err 5\ntwo\nKEVOE err 9\n")
    put(t, "no_result", "Checking for updates...\nConnection lost")
    put(t, "error_no_number", "why\nKEVOE\nKEVOE err 0\nKEVOE err 99999999999\n")
    put(t, "crlf_signs", "msg\r\nKEVOE err   -3x\r\n  ALLOK\r\n")
    put(t, "long_lines", "a" * 200 + "ALLOK\n" + "b" * 130 + "\nKEVOE err 3\n")


# ------------------------------------------------ LAN interfaces file

def interfaces_seeds():
    """Interfaces files as the installation writes them, and near-misses;
    also answers of the status command (the same target parses those)."""
    t = "fuzz_interfaces_file"
    static = ("auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
              "address 192.168.1.20\nnetmask 255.255.255.0\ngateway 192.168.1.1\n"
              "dns-nameservers 192.168.1.1\n")
    put(t, "static", static)
    put(t, "indented_crlf", "iface eth0 inet static\r\n    address 10.0.0.2\r\n\tnetmask 255.0.0.0\r\n"
        "    gateway \r\n    nameserver 8.8.8.8\r\n")
    put(t, "no_gateway_no_dns", "iface eth0 inet static\naddress 172.16.0.9\nnetmask 255.255.0.0\n")
    put(t, "empty_values", "address\nnetmask \ngateway \ndns-nameservers \t \n")
    put(t, "malformed", "address 300.-1.x.99999999999999\nnetmask 255..255\ngateway 1.2.3.4.5.6\n"
        "dns-nameservers 8.8.8.8 8.8.4.4\naddresses 1.2.3.4\n# address 9.9.9.9\n")
    put(t, "no_final_line_end", "# x\naddress 1.2.3.4")
    put(t, "long_lines", "# " + "x" * 300 + " address 9.9.9.9\naddress " + "1" * 200 + "\n" +
        "post-up /bin/true " + "z" * 500 + "\n")
    put(t, "many_lines", "".join("# line %d\n" % i for i in range(80)) + static)
    put(t, "binary", b"address 1.2.3.4\n\x00\xff\xfe\r\r\n\raddress 5.6.7.8\ngateway\r")
    put(t, "empty", "")
    # Status command answers: offered version and firmware, then the text.
    put(t, "status_update", "01.062   002.010\n192.168.1.20\n")
    put(t, "status_no_conn", "01.062   002.010\nNo Conn\n")
    put(t, "status_tabs", "01.062\t002.010\r\n192.168.1.20\tup\r\n")
    put(t, "status_long", "9" * 40 + "\n" + "a" * 50 + "\n")
    # Stanzas: the wired IPv4 one among others, prefixes, missing lines.
    put(t, "stanzas", "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
        "    address 192.168.1.20\n    netmask 255.255.255.0\n\niface eth0 inet6 static\n"
        "    address fd00::20\n    netmask 64\n\nallow-hotplug wlan0\niface wlan0 inet dhcp\n")
    put(t, "inet6_first", "iface eth0 inet6 static\n address fd00::20\niface eth0 inet static\n address 10.0.0.7\n")
    put(t, "prefix", "iface eth0 inet static\n\taddress 10.1.2.3/24\n\tgateway 10.1.2.1\n\n# end\n")
    put(t, "bit_count_netmask", "iface eth0 inet static\r\n address 10.1.2.3\r\n netmask 20\r\n")
    put(t, "no_ipv4_stanza", "iface lo inet loopback\nmapping eth0\n script x\niface eth0 inet6 auto\n")
    # nmcli answers (device states, connections) go through the same target.
    put(t, "nmcli_devices", "eth0:connected\nlo:unmanaged\nwlan0:unavailable\n")
    put(t, "nmcli_connections", "0e5a3c1f-7b7d-4c4b-9d2e-1f0e2d3c4b5a:802-3-ethernet:eth0\n"
        "$(reboot):802-3-ethernet:eth0\nx\\:y:802-11-wireless:wlan0\n")


# ------------------------------------------------ calibration files

def calibration_seeds():
    """config.txt rows (the target also reads the input's second half as
    config_offset.txt), in C notation, with comments and near-misses."""
    t = "fuzz_calibration_files"
    row = "1800000 30000000 100 1000 50 500 10 100 -0.007 12 25 100 600 1 2 3 4 5 6 7 8 9 10 11\n"
    offsets = "KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n"
    put(t, "rows_and_offsets", "; start end refW fwdReading ...\n" + row +
        "7000000 7300000 1e2 1000 40 400 8 80 -0.01 10 20 90 500\n" + offsets)
    put(t, "c_notation", "0x1C9C380\t030000000 100\n\n7000000 7300000 1e2 1000 abc 5\n"
        "KostPWRIN: 0x10\nKostFORW: -010\nKostREFL: +7\n")
    put(t, "offsets_out_of_range", row + "KostPWRIN: 99999999999999\nKostFORW: abc\nKostREFL:\n")
    put(t, "zero_reading", "1800000 30000000 100 -140 50 -100 10 -150\n" + offsets)
    put(t, "many_rows", "".join("%d %d 100 1000 50 500 10 100 -0.007 12 25 100 600\n" %
                                (1000000 * i, 1000000 * (i + 1)) for i in range(60)) + offsets)
    put(t, "long_line", "1800000 " + "9" * 300 + " 100\n" + "; " + "x" * 400 + "\n" + offsets)
    put(t, "crlf_binary", b"1800000 30000000 100 1000\r\n\x00\xff 5\r\rKostFORW: 1\r\n")
    put(t, "empty", "")


def gpio_ranges_seeds():
    """The soc node's ranges of the Raspberry Pis, after one byte of cell
    counts: child | parent << 2 | size << 4 (parent 0: the root has none)."""
    t = "fuzz_gpio_ranges"

    def cells(counts, *words):
        return bytes([counts]) + b"".join(struct.pack(">I", w) for w in words)

    pi3 = (0x7E000000, 0x3F000000, 0x01000000, 0x40000000, 0x40000000, 0x00001000)
    pi4 = (0x7E000000, 0, 0xFE000000, 0x01800000, 0x7C000000, 0, 0xFC000000, 0x02000000,
           0x40000000, 0, 0xFF800000, 0x00800000)
    put(t, "pi3", cells(1 | 1 << 2 | 1 << 4, *pi3))
    put(t, "pi4", cells(1 | 2 << 2 | 1 << 4, *pi4))
    put(t, "pi4_root_cells_missing", cells(1 | 0 << 2 | 1 << 4, *pi4))
    put(t, "pi1", cells(1 | 1 << 2 | 1 << 4, 0x7E000000, 0x20000000, 0x01000000))
    put(t, "two_cell_sizes", cells(1 | 2 << 2 | 2 << 4, 0x7E000000, 0, 0xFE000000, 0, 0x01800000))
    put(t, "block_past_the_range", cells(1 | 1 << 2 | 1 << 4, 0x7E000000, 0x3F000000, 0x00200800))
    put(t, "address_wraps", cells(1 | 2 << 2 | 1 << 4, 0x7E000000, 0xFFFFFFFF, 0xFFF00000, 0x01000000))
    put(t, "cut_entry", cells(1 | 1 << 2 | 1 << 4, *pi3[:4]))
    put(t, "three_cells", cells(3 | 3 << 2 | 3 << 4, *pi3))
    put(t, "empty", bytes([1 | 1 << 2 | 1 << 4]))


def main():
    if os.path.isdir(ROOT):
        shutil.rmtree(ROOT)
    link_seeds()
    cat_seeds()
    cat_answers_seeds()
    trx_seeds()
    setup_seeds()
    filter_seeds()
    plotter_seeds()
    bank_seeds()
    tune_seeds()
    fan_seeds()
    text_seeds()
    png_seeds()
    remote_client_seeds()
    ws_server_seeds()
    web_request_seeds()
    update_output_seeds()
    interfaces_seeds()
    calibration_seeds()
    gpio_ranges_seeds()
    total = 0
    for target in sorted(os.listdir(ROOT)):
        files = os.listdir(os.path.join(ROOT, target))
        size = sum(os.path.getsize(os.path.join(ROOT, target, f)) for f in files)
        total += size
        print("%-18s %3d seeds %7d bytes" % (target, len(files), size))
    print("%-18s           %7d bytes" % ("total", total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
