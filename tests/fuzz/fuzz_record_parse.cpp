// Record parser and its round trip. Any bytes may be a record file. What parses with
// status 0 must survive being written back: WriteToRecordFile succeeds, and the file it
// wrote parses to the same records and pruning blocks, in the same text. A file the
// writer cannot reproduce must be refused by the parser instead.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "proto_simulator.h"
#include "record_describe.h"
#include "vexo_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzz::ScratchDir() + "/input.txt";
    const std::string back = fuzz::ScratchDir() + "/back.txt";
    fuzz::WriteFile(input, data, size);

    vexo_tf::InnerData first;
    const int parsed = vexo_tf::ParseRecordFile(input, first);
    if (parsed != util::SUCCESS) {
        if (parsed != util::UNKNOWN_FIELD && parsed != util::NO_DATA_OR_ALLOC_FAILED) {
            fuzz::Fail("parse of a readable file gave status %d", parsed);
        }
        return 0;
    }
    const std::string firstText = first.Dump();
    const std::string firstModel = fuzz::DescribeModel(first);

    fuzz::WriteFile(back, "stale", 5);
    const int written = vexo_tf::WriteToRecordFile(first, back);
    if (written != util::SUCCESS) {
        fuzz::Fail("writing back a parsed model gave status %d", written);
    }
    const std::string onDisk = fuzz::ReadFile(back);
    if (onDisk != firstText) {
        fuzz::Fail("file written differs from the model's text:\n%s\n---\n%s", fuzz::Escaped(onDisk).c_str(),
            fuzz::Escaped(firstText).c_str());
    }

    vexo_tf::InnerData second;
    const int reparsed = vexo_tf::ParseRecordFile(back, second);
    if (reparsed != util::SUCCESS) {
        fuzz::Fail("the written-back file does not parse (status %d):\n%s", reparsed,
            fuzz::Escaped(onDisk).c_str());
    }
    const std::string secondModel = fuzz::DescribeModel(second);
    if (secondModel != firstModel) {
        fuzz::Fail("round trip changed the model:\n%s---\n%s", firstModel.c_str(), secondModel.c_str());
    }
    if (second.Dump() != firstText) {
        fuzz::Fail("round trip changed the text:\n%s\n---\n%s", fuzz::Escaped(firstText).c_str(),
            fuzz::Escaped(second.Dump()).c_str());
    }
    return 0;
}
