// The USB spectrum reader: the thread QUVRead reads the transceiver's I/Q
// stream (signed 32-bit little-endian, I and Q interleaved) with four
// rotating bulk transfers, and every Divide-th transfer becomes a centred
// spectrum of 854 (or 1706) level bytes for the remote client.
//
// Everything here runs on the reader thread: the completion handler cb_in
// runs inside the thread's USB event handling, and fftCalc inside cb_in.
// The USB library is reached through the platform's UsbHost: libusb on the
// unit, the simulated transceiver in the simulator.
#pragma once

#include <atomic>
#include <cstdint>

#include <libusb.h>

namespace hfamp {

struct Works;
class UsbHost;

inline constexpr int kQuvTransfers = 4;
inline constexpr int kQuvTransferBytes = 32768;        // one bulk transfer
inline constexpr int kQuvSamples = kQuvTransferBytes / 4;  // floats of one transfer (I, Q, I, Q ...)
inline constexpr unsigned char kQuvEndpoint = 0x86;
inline constexpr unsigned kQuvTimeoutMs = 2000;
inline constexpr int kQuvMaxErrors = 11;               // failures in a row that stop the stream
inline constexpr int kFftNormalBytes = 854;            // Enable1600 '0': 2048-point transform
inline constexpr int kFftWideBytes = 1706;             // otherwise: 4096 points
inline constexpr int kFftMaxSize = 4096;

// One of the four transfers: what cb_in needs to know about it.
struct QuvTransfer {
    int index = 0;
    libusb_transfer* transfer = nullptr;
    float* samples = nullptr;              // the converted samples
    int count = kQuvSamples;
    std::atomic<int>* stop = nullptr;      // set: completed transfers rest
    std::atomic<std::int32_t>* divide = nullptr;  // works->Divide
    Works* works = nullptr;
    UsbHost* usb = nullptr;                // resubmits the transfer
    bool inFlight = false;                 // submitted and its handler not run yet
};

// Module state. The reader thread alone uses it while it runs; one reader
// runs at a time.
extern libusb_device_handle* dev_handle;
extern int status_usb_open;   // 1 once the device is opened
extern int err_counter;       // consecutive transfer failures
extern float globalOffset, lpOffset, attOffset;  // calibration read from the device
extern float recalc;          // linear gain of the samples
extern int divide;            // full transfers left until the next spectrum
extern std::atomic<int> quvStop;  // the stop flag the transfers point at
// Completed transfers that held fewer complex samples than the transform
// in use takes (2048 with Enable1600 '0', 4096 otherwise): each is counted
// and skipped, not padded into a spectrum. Read from any thread.
extern std::atomic<std::uint64_t> quvShortTransfers;

// Thread body, started by StartQuvReadFFT while EnableFFT is '1': finds and
// opens the maker's transceiver (the USB IDs of the setup file) through
// works->platform->usb(), reads its calibration, starts the stream and
// services it while EnableFFT is '1' and fewer than 11 transfers in a row
// failed. Every end goes through ExitQuvread, and every USB resource is
// given back (a transfer that does not come back from its cancel is never
// freed, nor its device closed).
void QUVRead(Works* works);

// Completion handler of each bulk transfer (user_data is its QuvTransfer).
void cb_in(libusb_transfer* transfer);

// One spectrum from `count` floats (I, Q, I, Q ...) sent with
// sendWebSockSerSpectrFrame when a client is authorised. Enable1600 '0' is
// the 2048-point transform, any other value the 4096-point one; fewer
// complex samples than the transform takes are counted in
// quvShortTransfers and give no spectrum.
void fftCalc(const float* samples, int count, Works* works);

// The spectrum behind fftCalc: Blackman-Harris window, transform, levels,
// centring and every second bin, as level bytes into out (kFftNormalBytes
// or kFftWideBytes of them, which it returns). The transform is FFTW's, in
// single precision, of half the size: only one parity of bins is kept,
// and those are the half-size transform of the folded samples. Its tables
// stay for the program's life and are rebuilt when enable1600 changes.
int FftSpectrum(const float* samples, int count, char enable1600, std::uint8_t* out);

// The same bytes through an in-place radix-2 decimation-in-frequency
// transform on doubles (twiddles by rotation, bit reversal): three to six
// times slower, kept for the benchmark and as the stand-in should FFTW
// fail to plan.
int FftSpectrumRadix2(const float* samples, int count, char enable1600, std::uint8_t* out);

// Failure and end: raises ERR_REMOTE_USB, EnableFFT := '0', remoteRestart
// := 1, sets the stop flag and closes the device if it was opened (its
// transfers cancelled and completed first). Called from a completion
// handler it leaves the closing to the thread, which is then in its
// event loop.
void ExitQuvread(Works* works);

// Fills a bulk transfer as libusb's own inline function does. Call it
// qualified (hfamp::): libusb's header has one of the same name.
void libusb_fill_bulk_transfer(libusb_transfer* transfer, libusb_device_handle* handle, unsigned char endpoint,
                               unsigned char* buffer, int length, libusb_transfer_cb_fn callback,
                               void* user_data, unsigned int timeout);

// The module state as a new reader starts: nothing open, counters at
// their start, the stop flag clear.
void QuvResetState();

}  // namespace hfamp
