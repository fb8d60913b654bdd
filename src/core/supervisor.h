// The supervisor loop: one display frame every 40 ms plus drawing time, and
// on the same beat the periodic work that belongs to no single device
// (frequency source and follow-up, screen saver, view while transmitting,
// processor temperature and clock, network-status restart, meters and the
// time-based holds).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace hfamp {

struct Works;
struct FrameBuffer;
struct TrxParams;

// Screen-saver idle times in minutes by SaveScreenIdx, and their labels.
inline constexpr std::array<int, 6> SaveScreen{5, 10, 20, 30, 60, 1};
inline constexpr std::array<const char*, 6> SaveScreenVal{"5min", "10min", "20min", "30min", "60min", "1min"};

// SWR to meter position.
struct SwrMeterPoint {
    float swr;
    float position;
};
inline constexpr std::array<SwrMeterPoint, 12> CONV_SWR{{{1.0f, 0},
                                                         {1.5f, 11},
                                                         {2.0f, 20},
                                                         {3.0f, 30},
                                                         {4.0f, 36},
                                                         {5.0f, 40},
                                                         {6.0f, 43},
                                                         {7.0f, 45},
                                                         {8.0f, 47},
                                                         {9.0f, 48},
                                                         {10.0f, 50},
                                                         {100.0f, 60}}};

// Scale steps of the right meter's three views.
extern std::atomic<int> number_ofStep_meter_REFL;
extern std::atomic<int> number_ofStep_meter_SWR;
extern std::atomic<int> number_ofStep_meter_PW;

inline constexpr int kStatusRecordSize = 58;
inline constexpr int kCyclePauseMs = 40;

// Thread body: runs while running is non-zero and EnableTime is '1'.
void timer(Works* works);

// Activity: renews lastActivityTime; if the saver was showing, brings the
// main screen back and returns 1, else 0.
int DisattivoScreenSave(Works* works);
// Runs "my_temp" and stores cpuTemp and gpuTemp. Exits the program with
// status 1 when the command cannot be started.
void ReadCPUTemp(Works* works);
// Formats the local time of the platform's wall clock into dateTimeText
// when its second has changed.
void ReadDataOra(Works* works);
// Copies dateTimeText under its lock (for threads other than the supervisor).
void GetDateTimeText(Works* works, char* out, std::size_t size);
float ConvertW_to_dBm(float watts);
float CalcolaSWR(float swr);
// Peak hold of the forward and of the right meter.
void CalcolaPwrPeak(Works* works, float value);
void CalcolaPwrPeak2(Works* works, float value);
// The 58-byte amplifier status record for the remote client.
void CreaBufferDiStato(Works* works, std::uint8_t* record);

// Steps of the cycle.
// One cycle without the pause and the timers: frame, work, drawing, frame
// shown. trx is the loop's copy of the transceiver parameters.
void SupervisorCycle(Works* works, TrxParams& trx);
// The holds after a cycle that took elapsedMs (pause included).
void SupervisorTimers(Works* works, std::int64_t elapsedMs);
void ViewWhileTransmitting(Works* works);
// `now` is MonotonicSeconds(): a wall clock set or stepped by hours must
// neither start the saver at once nor hold it (or the status query) off.
void ScreenSaverStep(Works* works, std::int64_t now);
void NetworkStatusStep(Works* works, std::int64_t now);
void PttOutStep(Works* works, const TrxParams& trx, std::int64_t now);
void TransceiverStep(Works* works, const TrxParams& trx);
void DrawStatusLine(Works* works);
// The two needle meters with their peak needles and texts (ViewType 0..3).
void DrawMeters(Works* works);

// Needle geometry.
float NeedleAngle(float value, int steps);
struct NeedlePoint {
    int x, y;
};
NeedlePoint NeedleTip(int cx, int cy, float angle);
void DrawNeedle(FrameBuffer* fb, int cx, int cy, float angle, std::uint8_t red, std::uint8_t green,
                std::uint8_t blue);
// Value text of a power: "%02.01fW", "%02.01fdBm" or "---dBm".
void FormatPowerText(Works* works, float watts, char* out, std::size_t size);

}  // namespace hfamp
