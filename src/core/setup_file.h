// The setup file /opt/set/setup.txt: defaults, reading, writing.
#pragma once

namespace ampctl {

struct Works;

int readSetup(Works* works);
int writeSetup(Works* works);
void initSetup(Works* works);
void InitGlobalVar(Works* works);
void InitCompleteVar(Works* works);
void VerifyTemperature(Works* works);

}  // namespace ampctl
