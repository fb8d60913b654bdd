// The spectrum scale file: the line parser on the raw bytes, and the loader
// on the same bytes written as plotter.txt, followed by the scale and the
// trace points the loaded entries give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/works.h"
#include "fuzz_rig.h"
#include "spectrum/plotter_file.h"
#include "spectrum/spectrum.h"

using namespace hfamp;
using hfamp::fuzz::FuzzRig;
using hfamp::fuzz::Rig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzRig& rig = Rig();
    Works* works = rig.works.get();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const PlotEntry defaults{0.0, 0, 10, 10};
    (void)IsPlotterEntryLine(bytes);
    (void)ParsePlotterLine(bytes, defaults);

    works->RefLevelPlot.store(0);
    works->RefPosPlot.store(10);
    works->PointDivPlot.store(10);
    works->OffsetPlot.store(0.0);
    rig.write("plotter.txt", bytes);
    LoadPlotterFile(works);
    (void)FormatPlotterFile(CopyPlotTable(works));

    // Every entry's scale and a few points of a trace on it.
    static bool gridLaid = [works] {
        InitGrid(works);
        return true;
    }();
    (void)gridLaid;
    for (int e = 0; e < kPlotEntries; ++e) {
        const PlotEntry p = GetPlotEntry(works, e);
        const double bottom = static_cast<double>(p.refLevel) - static_cast<double>(p.refPos) * p.pointDiv;
        const double top = 10.0 * p.pointDiv + bottom;
        for (int bin : {0, 427, 853}) (void)CalculatePoint(works, bottom, top, bin, -100.0 + p.bandOffset);
    }
    int r, g, b;
    CalcColorThrMode(works, &r, &g, &b, GetPlotEntry(works, 0).bandOffset);
    return 0;
}
