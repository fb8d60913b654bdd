// Feeds arbitrary bytes from the board to the link's receive state machine
// and the answer decoder. First byte: bit 0 chooses the path (0 the byte
// stream as it arrives on the port, 1 one answer text straight into
// DecodeCatCmd); bit 1 marks the "CM" answer as seen (status answers are
// decoded); bit 2 enables the peak reading; bits 3-4 the autotune phase.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/link_frame.h"
#include "amp/telemetry.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "fuzz_rig.h"

namespace {

void NoSleep(std::int64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hfamp;
    if (size < 1) return 0;
    linkSleep.store(&NoSleep);
    auto setup = std::make_unique<SetupRecord>();
    hfamp::fuzz::FreshWorks works;
    works->setup = setup.get();
    works->running.store(1);
    InitAlarmDescriptors(works.get());
    works->alarmsMuted.store(0);
    works->MaxTemperature.store(60.0f);
    works->MaxTemperature2.store(60.0f);
    works->txFrequency.store(14070000);
    const std::uint8_t mode = data[0];
    works->cmAcknowledged.store((mode & 0x02) ? 1 : 0);
    works->EnablePwrPeak.store((mode & 0x04) ? 1 : 0);
    works->autotuneState.store(static_cast<std::uint8_t>((mode >> 3) & 0x03));
    ++data;
    --size;

    if ((mode & 0x01) != 0) {
        // DecodeCatCmd's text is the answer after the CRC digits; `received`
        // counts those two digits too.
        DecodeCatCmd(works.get(), reinterpret_cast<const char*>(data), static_cast<int>(size) + 2);
        return 0;
    }
    LinkRxBuffer rx;
    linearProcessStatus.store(LIN_WAIT_ANSWER);
    for (std::size_t i = 0; i < size; ++i) {
        LinearReceiveByte(works.get(), rx, data[i]);
        if (linearProcessStatus.load() == LIN_DECODE) LinearDecodeStep(works.get(), rx);
        linearProcessStatus.store(LIN_WAIT_ANSWER);
    }
    return 0;
}
