// A canonical text of what a parsed record file holds, for comparing two models: each
// record's key and fields (floats by their bits) and each pruning block's body. A string
// or list field that is present but empty reads the same as an absent one, as it does
// for every user of the model.
#ifndef VEXO_TESTS_FUZZ_RECORD_DESCRIBE_H
#define VEXO_TESTS_FUZZ_RECORD_DESCRIBE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "proto_simulator.h"

namespace fuzz {

inline std::string FloatBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", bits);
    return text;
}

inline std::string DescribeField(vexo_tf::Data& field)
{
    std::string out = field.name + "=";
    if (auto* f = dynamic_cast<vexo_tf::FloatListData*>(&field)) {
        for (float v : f->values) {
            out += FloatBits(v) + ",";
        }
    } else if (auto* i = dynamic_cast<vexo_tf::IntListData*>(&field)) {
        for (int v : i->values) {
            out += std::to_string(v) + ",";
        }
    } else if (auto* u = dynamic_cast<vexo_tf::UnsignedIntListData*>(&field)) {
        for (unsigned long v : u->values) {
            out += std::to_string(v) + ",";
        }
    } else if (auto* s = dynamic_cast<vexo_tf::StringData*>(&field)) {
        out += "\"" + Escaped(s->GetData()) + "\"";
    } else if (!field.HasValue()) {
        out += "absent";
    } else if (auto* fd = dynamic_cast<vexo_tf::FloatData*>(&field)) {
        out += FloatBits(fd->value);
    } else if (auto* id = dynamic_cast<vexo_tf::IntData*>(&field)) {
        out += std::to_string(id->value);
    } else if (auto* b = dynamic_cast<vexo_tf::BoolData*>(&field)) {
        out += b->value ? "true" : "false";
    } else {
        out += "?";
    }
    return out + ";";
}

inline std::string DescribeRecord(const vexo_tf::RecordData& record)
{
    std::string out = "record key=\"" + Escaped(record.Key()) + "\" ";
    if (vexo_tf::ValueData* value = record.Value()) {
        for (auto& child : value->children) {
            out += DescribeField(*child.second);
        }
    } else {
        out += "no value";
    }
    return out + "\n";
}

inline std::string DescribeModel(const vexo_tf::InnerData& model)
{
    std::string out;
    for (uint64_t i = 0; i < model.RecordSize(); ++i) {
        out += DescribeRecord(*model.GetRecord(i));
    }
    for (const auto& prune : model.pruneRecords) {
        out += "prune \"" + Escaped(prune->raw) + "\"\n";
    }
    return out;
}

}  // namespace fuzz

#endif  // VEXO_TESTS_FUZZ_RECORD_DESCRIBE_H
