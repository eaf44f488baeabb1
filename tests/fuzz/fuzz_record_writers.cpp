// The seven record writers on fuzzed files, layer names and values. Whatever a writer
// returns, it must leave a sound file behind:
//   - on any failure status the file is byte for byte what it was, and no other file
//     is left beside it;
//   - on success a file that parsed before still parses, and after a layer writer it
//     holds exactly the old records with the one layer updated as asked.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_inputs.h"
#include "fuzz_util.h"
#include "proto_simulator.h"
#include "record_describe.h"
#include "record_file.h"
#include "record_writer.h"
#include "vexo_status.h"

namespace {

enum Writer { DATA, WEIGHT, NUQ, SHIFT, BALANCE, SPLICE_DATA, SPLICE_WEIGHT, WRITER_COUNT };
const char* const kWriterNames[] = {"WriteDataToRecordFile", "WriteWeightToRecordFile", "WriteNuqRecordToFile",
    "WriteShiftNToRecordFile", "WriteTensorBalanceFactorToRecordFile", "RecordScaleOffset",
    "RecordScaleOffsetWeight"};

struct Call {
    Writer writer;
    std::string name;
    std::string dstType;
    int count;
    int clusterCount;
    // One element more than any count, so that an empty array still has an address.
    std::vector<float> scales;
    std::vector<int> offsets;
    std::vector<int> clusters;
    bool nullScale, nullOffset, nullCluster;
    unsigned scaleLength, offsetLength;  // descriptors of the splicing writers
};

// The text of the first key in the file, so that many inputs name a layer that is there.
std::string FirstKey(const std::string& content)
{
    const std::string mark = "key: \"";
    const size_t at = content.find(mark);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t begin = at + mark.size();
    const size_t end = content.find('"', begin);
    return content.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

int Run(const Call& c, const std::string& path)
{
    const float* scale = c.nullScale ? nullptr : c.scales.data();
    const int* offset = c.nullOffset ? nullptr : c.offsets.data();
    const int* cluster = c.nullCluster ? nullptr : c.clusters.data();
    switch (c.writer) {
        case DATA: return VexoTfOp::WriteDataToRecordFile(scale, offset, c.name, path, c.dstType);
        case WEIGHT: return VexoTfOp::WriteWeightToRecordFile(scale, offset, c.count, c.name, path);
        case NUQ:
            return VexoTfOp::WriteNuqRecordToFile(scale, offset, cluster, c.count, c.clusterCount, c.name, path);
        case SHIFT: return VexoTfOp::WriteShiftNToRecordFile(offset, c.count, c.name, path);
        case BALANCE: return VexoTfOp::WriteTensorBalanceFactorToRecordFile(scale, c.count, c.name, path);
        case SPLICE_DATA:
        case SPLICE_WEIGHT: {
            const util::FloatData s{c.scaleLength, const_cast<float*>(scale)};
            const util::IntData o{c.offsetLength, const_cast<int*>(offset)};
            return c.writer == SPLICE_DATA ? RecordScaleOffset(path, c.name, s, o)
                                           : RecordScaleOffsetWeight(path, c.name, s, o);
        }
        default: return -1;
    }
}

bool IsAllowedStatus(Writer writer, int status)
{
    if (writer == SPLICE_DATA || writer == SPLICE_WEIGHT) {
        return status == util::SUCCESS || status == util::BAD_PARAMETERS || status == util::RECORD_FILE_FAILED ||
            status == util::RECORD_WRITE_FAILED;
    }
    return status == util::SUCCESS || status == util::BAD_PARAMETERS || status == util::PATH_NOT_RESOLVED ||
        status == util::OPEN_FOR_WRITE_FAILED || status == util::NO_DATA_OR_ALLOC_FAILED ||
        status == util::UNKNOWN_FIELD;
}

vexo_tf::RecordData* Find(const vexo_tf::InnerData& tree, const std::string& name)
{
    for (uint64_t i = 0; i < tree.RecordSize(); ++i) {
        vexo_tf::RecordData* record = tree.GetRecord(i);
        if (record->HasKey() && record->Key() == name) {
            return record;
        }
    }
    return nullptr;
}

// The model's text with the layer's record (at index layer) left out of the comparison.
// By position, not by key: a record stored under an empty name has no key line and
// cannot be found by name again.
std::string AllButLayer(const vexo_tf::InnerData& tree, uint64_t layer)
{
    std::string out;
    for (uint64_t i = 0; i < tree.RecordSize(); ++i) {
        out += i == layer ? std::string("record of the layer\n") : fuzz::DescribeRecord(*tree.GetRecord(i));
    }
    for (const auto& prune : tree.pruneRecords) {
        out += "prune \"" + fuzz::Escaped(prune->raw) + "\"\n";
    }
    return out;
}

// The model a layer writer should leave: the old one with the layer's record updated
// (or added) through the model's own setters. False when the written values are not
// all finite: their text does not read back as the same number, so only the other
// records can be compared.
bool Expected(const Call& c, vexo_tf::InnerData& tree, uint64_t& layer)
{
    const size_t n = c.count > 0 ? static_cast<size_t>(c.count) : 0;
    const size_t nClusters = c.clusterCount > 0 ? static_cast<size_t>(c.clusterCount) : 0;
    bool comparable = true;
    switch (c.writer) {
        case DATA: comparable = std::isfinite(c.scales[0]); break;
        case WEIGHT:
        case NUQ:
        case BALANCE: comparable = fuzz::AllFinite(c.scales, n); break;
        default: break;
    }
    vexo_tf::RecordData* record = Find(tree, c.name);
    const bool isNew = record == nullptr;
    if (isNew && c.writer != SHIFT) {
        record = tree.AddRecord();
        record->SetKey(c.name);
    }
    layer = tree.RecordSize();
    for (uint64_t i = 0; i < tree.RecordSize(); ++i) {
        if (tree.GetRecord(i) == record) {
            layer = i;
        }
    }
    if (record == nullptr) {
        return comparable;
    }
    const vexo_tf::ValueData& value = *record->Value();
    switch (c.writer) {
        case DATA:
            if (isNew && c.dstType != "hide") {
                value.SetDstType(c.dstType);
            }
            value.SetScaleD(c.scales[0]);
            value.SetOffsetD(c.offsets[0]);
            break;
        case WEIGHT:
        case NUQ:
            value.ClearScaleW();
            value.ClearOffsetW();
            for (size_t i = 0; i < n; ++i) {
                value.AddScaleW(c.scales[i]);
                value.AddOffsetW(c.offsets[i]);
            }
            if (c.writer == NUQ) {
                value.ClearCluster();
                for (size_t i = 0; i < nClusters; ++i) {
                    value.AddCluster(c.clusters[i]);
                }
            }
            break;
        case SHIFT:
            value.ClearShiftBit();
            for (size_t i = 0; i < n; ++i) {
                value.AddShiftBit(static_cast<unsigned long>(static_cast<long>(c.offsets[i])));
            }
            break;
        case BALANCE:
            value.ClearTensorBalanceFactor();
            for (size_t i = 0; i < n; ++i) {
                value.AddTensorBalanceFactor(c.scales[i]);
            }
            break;
        default: break;
    }
    return comparable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Call c;
    c.writer = static_cast<Writer>(in.ConsumeIntegralInRange<int>(0, WRITER_COUNT - 1));
    const int nameMode = in.ConsumeIntegralInRange<int>(0, 2);
    const std::string fuzzedName = in.ConsumeRandomLengthString(40);
    c.count = in.ConsumeIntegralInRange<int>(-2, 6);
    c.clusterCount = in.ConsumeIntegralInRange<int>(-2, 6);
    const uint8_t nulls = in.ConsumeIntegral<uint8_t>();
    const bool maybeNull = (nulls & 0xF0) == 0xF0;
    c.nullScale = maybeNull && (nulls & 1);
    c.nullOffset = maybeNull && (nulls & 2);
    c.nullCluster = maybeNull && (nulls & 4);
    c.scaleLength = in.ConsumeIntegralInRange<unsigned>(0, 2);
    c.offsetLength = in.ConsumeIntegralInRange<unsigned>(0, 2);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: c.dstType = "INT8"; break;
        case 1: c.dstType = "hide"; break;
        case 2: c.dstType = "INT4"; break;
        default: c.dstType = in.ConsumeRandomLengthString(12); break;
    }
    const size_t elements = 7;  // > the largest count
    c.scales = fuzz::Values<float>(in, elements);
    c.offsets = fuzz::Ints(in, elements);
    c.clusters = fuzz::Ints(in, elements);
    const std::string content = in.ConsumeRemainingBytesAsString();
    switch (nameMode) {
        case 0: c.name = fuzzedName; break;
        case 1: c.name = FirstKey(content); break;
        default: c.name = FirstKey(content) + fuzzedName; break;
    }

    const std::string dir = fuzz::ScratchDir() + "/w";
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/record.txt";
    fuzz::WriteFile(path, content.data(), content.size());
    vexo_tf::InnerData before;
    const int parsedBefore = vexo_tf::ParseRecordFile(path, before);

    const int status = Run(c, path);
    const char* who = kWriterNames[c.writer];

    if (!IsAllowedStatus(c.writer, status)) {
        fuzz::Fail("%s returned %d (0x%x)", who, status, static_cast<unsigned>(status));
    }
    const std::vector<std::string> left = fuzz::ListDir(dir);
    if (left.size() != 1 || left[0] != "record.txt") {
        fuzz::Fail("%s (status %d) left %zu entries beside the record file, first \"%s\"", who, status,
            left.size(), left.empty() ? "" : fuzz::Escaped(left[0] == "record.txt" ? left.back() : left[0]).c_str());
    }
    const std::string after = fuzz::ReadFile(path);
    if (status != util::SUCCESS) {
        if (after != content) {
            fuzz::Fail("%s failed with %d but changed the file:\n%s\n---\n%s", who, status,
                fuzz::Escaped(content).c_str(), fuzz::Escaped(after).c_str());
        }
        return 0;
    }

    const bool layerWriter = c.writer != SPLICE_DATA && c.writer != SPLICE_WEIGHT;
    if (parsedBefore != util::SUCCESS) {
        if (layerWriter) {
            fuzz::Fail("%s succeeded on a file that does not parse (status %d)", who, parsedBefore);
        }
        return 0;
    }
    vexo_tf::InnerData written;
    const int parsedAfter = vexo_tf::ParseRecordFile(path, written);
    if (parsedAfter != util::SUCCESS) {
        fuzz::Fail("%s succeeded but left a file that does not parse (status %d), layer \"%s\":\n%s", who,
            parsedAfter, fuzz::Escaped(c.name).c_str(), fuzz::Escaped(after).c_str());
    }
    if (!layerWriter) {
        return 0;
    }
    uint64_t layer = 0;
    const bool comparable = Expected(c, before, layer);
    const std::string want = comparable ? fuzz::DescribeModel(before) : AllButLayer(before, layer);
    const std::string got = comparable ? fuzz::DescribeModel(written) : AllButLayer(written, layer);
    if (want != got) {
        fuzz::Fail("%s wrote layer \"%s\" but the file holds\n%s---\ninstead of\n%s", who,
            fuzz::Escaped(c.name).c_str(), got.c_str(), want.c_str());
    }
    return 0;
}
