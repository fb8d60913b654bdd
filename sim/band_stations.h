// The band's fixed stations of the simulated world: the transceiver's
// serial spectrum and its USB I/Q stream both carry them.
#pragma once

namespace hfamp::sim {

// A signal on the band: absolute frequency in Hz, level in dBm at the antenna.
struct BandStation {
    double hz;
    double dbm;
};
inline constexpr BandStation kBandStations[] = {{7074000, -78},   {7030000, -95},   {14074000, -72}, {14100000, -101},
                                                {14200000, -88},  {21074000, -84},  {28074000, -92}, {3573000, -80},
                                                {18100000, -90},  {10136000, -86}};

}  // namespace hfamp::sim
