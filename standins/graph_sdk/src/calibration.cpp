/*
 * Checks a parsed graph's calibration data files against the input shapes given in the options.
 * When every check passes, it appends the options, a size-and-checksum line for each data file and
 * config file, and a "calibrated" mark. File stamps are gathered in a scratch Graph first, so a
 * failure leaves the caller's graph as it was. A graph must come from a parser (it holds
 * "framework") and can be calibrated only once. Fail reports through graph_sdk::Diagnose and
 * yields 1.
 */
#include "gk_calibration.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_files.h"
#include "sdk_trace.h"

namespace gk {

namespace {

// Always returns at least one piece: "" gives {""}, "a,,b" gives {"a","","b"}, and a trailing
// separator gives a trailing empty piece.
std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (true) {
        const size_t end = text.find(separator, pos);
        pieces.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) {
            return pieces;
        }
        pos = end + 1;
    }
}

// Looks the key up by exact match and returns nullptr when it is absent; otherwise the pointer is
// into the map and lives as long as options does.
const LumeraString* Find(const std::map<LumeraString, LumeraString>& options, const char* key)
{
    const auto it = options.find(LumeraString(key));
    return it == options.end() ? nullptr : &it->second;
}

// "name:d1,d2,...;name:..." into the element count of each input; false with a reason.
bool InputElementCounts(const std::string& shape, std::vector<uint64_t>& counts, std::string& why)
{
    for (const std::string& entry : SplitAt(shape, ';')) {
        // rfind lets input names hold ':' themselves; the dimensions follow the last one, and both
        // sides must be non-empty.
        const size_t colon = entry.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
            why = "shape entry '" + entry + "' is not name:d1,d2,...";
            return false;
        }
        uint64_t count = 1;
        for (const std::string& dim : SplitAt(entry.substr(colon + 1), ',')) {
            errno = 0;
            char* end = nullptr;
            const unsigned long long value = std::strtoull(dim.c_str(), &end, 10);
            // The first-character test rejects signs and spaces that strtoull would skip. The
            // bound keeps count * value * 4 within uint64_t, so the later batch size cannot wrap.
            // Example: "data:1,3,224,224" gives 150528 elements.
            if (dim.empty() || dim[0] < '0' || dim[0] > '9' || *end != '\0' || errno != 0 || value == 0 ||
                value > (UINT64_MAX / 4) / count) {
                why = "dimension '" + dim + "' of '" + entry + "' is not a positive size";
                return false;
            }
            count *= value;
        }
        counts.push_back(count);
    }
    return true;
}

int Fail(const std::string& why)
{
    graph_sdk::Diagnose("calibration: %s", why.c_str());
    return 1;
}

}  // namespace

int xrlgrphCalibration(Graph& graph, const std::map<LumeraString, LumeraString>& options)
{
    graph_sdk::Call call("gk::xrlgrphCalibration");
    call.Arg(graph.GetName()).Arg(options);
    int forced = 0;
    // A result forced through graph_sdk::Forced is returned as is, skipping every check below.
    if (graph_sdk::Forced("gk::xrlgrphCalibration", forced)) {
        return call.Done(forced);
    }
    if (!graph.HasAttr("framework")) {
        return call.Done(Fail("graph " + graph.GetName() + " holds no parsed model"));
    }
    if (graph.HasAttr("calibrated")) {
        return call.Done(Fail("graph " + graph.GetName() + " is calibrated already"));
    }
    const LumeraString* data = Find(options, "inputDataDir");
    if (data == nullptr || *data->GetString() == '\0') {
        return call.Done(Fail("no calibration data given"));
    }
    // Each comma-separated piece names one data file, in order, and the i-th file pairs with the
    // i-th shape entry.
    const std::vector<std::string> files = SplitAt(data->GetString(), ',');
    std::vector<uint64_t> counts;
    std::string why;
    const LumeraString* shape = Find(options, "input_shape");
    // Without a shape, counts stays empty and each file only has to hold a whole number of float32
    // values.
    if (shape != nullptr && *shape->GetString() != '\0') {
        if (!InputElementCounts(shape->GetString(), counts, why)) {
            return call.Done(Fail(why));
        }
        if (counts.size() != files.size()) {
            return call.Done(Fail(std::to_string(files.size()) + " data file(s) for " + std::to_string(counts.size()) +
                                  " shaped input(s)"));
        }
    }

    Graph calibrated(graph.GetName().c_str());
    for (size_t i = 0; i < files.size(); ++i) {
        graph_sdk::FileStamp stamp;
        if (!graph_sdk::StampFile(files[i], stamp, why)) {
            return call.Done(Fail(why));
        }
        // float32 samples, a whole number of batches of the input's shape
        const uint64_t batchBytes = counts.empty() ? 4 : counts[i] * 4;
        // Example: 150528 elements make batchBytes 602112, so a 1204224-byte file (two batches)
        // passes, while an empty file or one of 602113 bytes fails.
        if (stamp.size == 0 || stamp.size % batchBytes != 0) {
            return call.Done(Fail(files[i] + " holds " + std::to_string(stamp.size) +
                                  " bytes, not a whole number of float32 batches of " + std::to_string(batchBytes) +
                                  " bytes"));
        }
        calibrated.AddAttr("calibration_data", graph_sdk::StampText(files[i], stamp));
    }
    if (const LumeraString* config = Find(options, "configFile")) {
        graph_sdk::FileStamp stamp;
        if (!graph_sdk::StampFile(config->GetString(), stamp, why)) {
            return call.Done(Fail(why));
        }
        calibrated.AddAttr("calibration_config", graph_sdk::StampText(config->GetString(), stamp));
    }

    // Options go in first, in the map's key order, followed by the data and config stamps and then
    // the mark; the saver writes attributes in this order.
    for (const auto& option : options) {
        graph.AddAttr("calibration_option", std::string(option.first.GetString()) + "=" + option.second.GetString());
    }
    for (const auto& attr : calibrated.Attrs()) {
        graph.AddAttr(attr.first, attr.second);
    }
    graph.AddAttr("calibrated", "yes");
    return call.Done(0);
}

// Does no work of its own: returns a forced result when one is set, otherwise 0.
int xrlgrphBuildFinalize()
{
    graph_sdk::Call call("gk::xrlgrphBuildFinalize");
    int forced = 0;
    if (graph_sdk::Forced("gk::xrlgrphBuildFinalize", forced)) {
        return call.Done(forced);
    }
    return call.Done(0);
}

}  // namespace gk
