// Calibration (config.txt, config_offset.txt) and identity (name.txt, info.txt) files.
#pragma once

namespace hfamp {

struct Works;

void ReadConfigFile(Works* works);
void LoadConfigOffsetFile(Works* works);
void writeConfigOffset(Works* works);
void LoadNameQUVZEF(Works* works);
void WrInfoFile(Works* works);

}  // namespace hfamp
