// Layer writers, the record lock and the small helpers beside them.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "record_writer.h"
#include "vexo_status.h"

namespace {

// Reads the current count of the shared record-lock semaphore held by the Initializer singleton.
// The start value of -1 stays if sem_getvalue fails, so a failed read can never pass for an
// unlocked count of 1.
int SemValue()
{
    int value = -1;
    sem_getvalue(&VexoTfOp::Initializer::GetInstance().sem, &value);
    return value;
}

// Every way out of a writer gives the semaphore back.
#define EXPECT_UNLOCKED() EXPECT_EQ(SemValue(), 1)

// One record for layer "L" with every value field set to 1, skip_fusion true and dst_type "OLD".
// Each writer's expected text then shows which fields it replaced and which it left as they were.
const std::string kFullRecord =
    "record {\n"
    "  key: \"L\"\n"
    "  value {\n"
    "    scale_d: 1\n"
    "    offset_d: 1\n"
    "    scale_w: 1\n"
    "    offset_w: 1\n"
    "    shift_bit: 1\n"
    "    cluster: 1\n"
    "    skip_fusion: true\n"
    "    dst_type: \"OLD\"\n"
    "    tensor_balance_factor: 1\n"
    "  }\n"
    "}\n";
// A second record under another key. Its text must come back unchanged after any writer touches
// "L".
const std::string kOther = "record {\n  key: \"other\"\n  value {\n    scale_d: 9\n  }\n}\n";
// A pruning block placed first in the input. The expected outputs show it written after all
// records, so its position in the result comes from the writer and not from the input.
const std::string kPrune = "prune_record {p}\n";

// Wraps value lines into a record keyed "L". With no lines it gives a record whose value block is
// empty.
std::string Block(const std::string& lines)
{
    return "record {\n  key: \"L\"\n  value {\n" + lines + "  }\n}\n";
}

// Writers read only as many elements as their count argument says. The data writer takes just the
// first element, which is why its records show scale_d 2 and offset_d 4.
const float kScales[] = {2.0f, 3.0f, 4.0f};
const int kOffsets[] = {4, 5, 6};
const int kClusters[] = {7, 8, 9};
// The -1 comes back as shift_bit 18446744073709551615 (2^64 - 1), so shift values are stored as
// unsigned 64-bit numbers.
const int kShifts[] = {-1, 3};
const float kFactors[] = {0.5f};

// Each writer replaces only the fields it owns and leaves other records alone.
TEST(LayerWriters, FieldOwnership)
{
    struct Case {
        const char* writer;
        std::function<int(const std::string&)> call;
        std::string lines;
    };
    // Every expected text lists the fields in one fixed order, whichever of them a writer changed.
    // A repeated field is replaced as a whole: the weight writer with a count of 2 leaves exactly
    // two scale_w and two offset_w lines.
    const Case cases[] = {
        {"data", [](const std::string& f) { return VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", f, "INT8"); },
            "    scale_d: 2\n    offset_d: 4\n    scale_w: 1\n    offset_w: 1\n    shift_bit: 1\n    cluster: 1\n"
            "    skip_fusion: true\n    dst_type: \"OLD\"\n    tensor_balance_factor: 1\n"},
        {"weight", [](const std::string& f) { return VexoTfOp::WriteWeightToRecordFile(kScales, kOffsets, 2, "L", f); },
            "    scale_d: 1\n    offset_d: 1\n    scale_w: 2\n    scale_w: 3\n    offset_w: 4\n    offset_w: 5\n"
            "    shift_bit: 1\n    cluster: 1\n    skip_fusion: true\n    dst_type: \"OLD\"\n    tensor_balance_factor: 1\n"},
        {"nuq", [](const std::string& f) {
             // The fourth argument counts scale/offset pairs and the fifth counts clusters. Here 1
             // and 3 give one scale_w (2), one offset_w (4) and the clusters 7, 8 and 9.
             return VexoTfOp::WriteNuqRecordToFile(kScales, kOffsets, kClusters, 1, 3, "L", f);
         },
            "    scale_d: 1\n    offset_d: 1\n    scale_w: 2\n    offset_w: 4\n    shift_bit: 1\n    cluster: 7\n"
            "    cluster: 8\n    cluster: 9\n    skip_fusion: true\n    dst_type: \"OLD\"\n    tensor_balance_factor: 1\n"},
        {"shift", [](const std::string& f) { return VexoTfOp::WriteShiftNToRecordFile(kShifts, 2, "L", f); },
            "    scale_d: 1\n    offset_d: 1\n    scale_w: 1\n    offset_w: 1\n    shift_bit: 18446744073709551615\n"
            "    shift_bit: 3\n    cluster: 1\n    skip_fusion: true\n    dst_type: \"OLD\"\n    tensor_balance_factor: 1\n"},
        {"balance", [](const std::string& f) { return VexoTfOp::WriteTensorBalanceFactorToRecordFile(kFactors, 1, "L", f); },
            "    scale_d: 1\n    offset_d: 1\n    scale_w: 1\n    offset_w: 1\n    shift_bit: 1\n    cluster: 1\n"
            "    skip_fusion: true\n    dst_type: \"OLD\"\n    tensor_balance_factor: 0.5\n"},
    };
    // Each case gets its own directory and file, so one writer's output never becomes the next
    // writer's input.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string file = dir.File("record.txt");
        // The input order is prune, other, L. The expected output is other, L, prune: records keep
        // their relative order and the pruning block moves behind them.
        WriteText(file, kPrune + kOther + kFullRecord);
        EXPECT_EQ(c.call(file), 0) << c.writer;
        EXPECT_EQ(ReadText(file), kOther + Block(c.lines) + kPrune) << c.writer;
        // Checked after a success as well, because each writer takes the semaphore and must post
        // it on every return path.
        EXPECT_UNLOCKED();
    }
}

// Writing into an empty file creates a record holding only the fields the writer sets. dst_type is
// written for "INT8" but not for "hide" or an empty type. The weight writer with zero elements and
// null arrays leaves a key line and no value block. The shift writer creates no record at all.
TEST(LayerWriters, NewRecords)
{
    struct Case {
        const char* what;
        std::function<int(const std::string&)> call;
        std::string text;
    };
    // Null arrays are accepted in the weight case because the count is 0, so no element is read.
    // The failure test shows a null array with a non-zero count is refused.
    const Case cases[] = {
        {"data, hidden type",
            [](const std::string& f) { return VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", f, "hide"); },
            Block("    scale_d: 2\n    offset_d: 4\n")},
        {"data, INT8",
            [](const std::string& f) { return VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", f, "INT8"); },
            Block("    scale_d: 2\n    offset_d: 4\n    dst_type: \"INT8\"\n")},
        {"data, empty type",
            [](const std::string& f) { return VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", f, ""); },
            Block("    scale_d: 2\n    offset_d: 4\n")},
        {"weight, no elements", [](const std::string& f) { return VexoTfOp::WriteWeightToRecordFile(nullptr, nullptr, 0, "L", f); },
            "record {\n  key: \"L\"\n}\n"},
        {"nuq", [](const std::string& f) { return VexoTfOp::WriteNuqRecordToFile(kScales, kOffsets, kClusters, 2, 1, "L", f); },
            Block("    scale_w: 2\n    scale_w: 3\n    offset_w: 4\n    offset_w: 5\n    cluster: 7\n")},
        {"balance", [](const std::string& f) { return VexoTfOp::WriteTensorBalanceFactorToRecordFile(kFactors, 1, "L", f); },
            Block("    tensor_balance_factor: 0.5\n")},
        {"shift adds nothing", [](const std::string& f) { return VexoTfOp::WriteShiftNToRecordFile(kShifts, 2, "L", f); },
            ""},
        {"empty name: a record without a key line",
            [](const std::string& f) { return VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "", f, "hide"); },
            "record {\n  value {\n    scale_d: 2\n    offset_d: 4\n  }\n}\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string file = dir.File("record.txt");
        // The file must exist before a writer runs: a missing path is refused with
        // PATH_NOT_RESOLVED in the failure test.
        WriteText(file, "");
        EXPECT_EQ(c.call(file), 0) << c.what;
        EXPECT_EQ(ReadText(file), c.text) << c.what;
        EXPECT_UNLOCKED();
    }
}

TEST(LayerWriters, RepeatedCalls)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, "");
    // Five ones and five zeros, later overwritten by a three-element call. The result holds three
    // values, not five, which shows a repeated field is replaced rather than merged.
    const float first[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const int zeros[] = {0, 0, 0, 0, 0};
    ASSERT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", file, "INT8"), 0);
    // The second data call passes 3, 5 and "INT4". The expected text shows scale_d 3 and offset_d
    // 5 but dst_type still "INT8": a layer that already has a type keeps it.
    ASSERT_EQ(VexoTfOp::WriteDataToRecordFile(kScales + 1, kOffsets + 1, "L", file, "INT4"), 0);
    ASSERT_EQ(VexoTfOp::WriteWeightToRecordFile(first, zeros, 5, "L", file), 0);
    ASSERT_EQ(VexoTfOp::WriteWeightToRecordFile(kScales, kOffsets, 3, "L", file), 0);
    EXPECT_EQ(ReadText(file),
        Block("    scale_d: 3\n    offset_d: 5\n    scale_w: 2\n    scale_w: 3\n    scale_w: 4\n"
              "    offset_w: 4\n    offset_w: 5\n    offset_w: 6\n    dst_type: \"INT8\"\n"));

    // Two records with one key: only the first changes.
    WriteText(file, "record {\n  key: \"L\"\n}\nrecord {\n  key: \"L\"\n}\n");
    // Both input records lack a value block. The untouched second one is written back with an
    // empty value block, as every record read from a file is.
    ASSERT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", file, "hide"), 0);
    EXPECT_EQ(ReadText(file),
        Block("    scale_d: 2\n    offset_d: 4\n") + "record {\n  key: \"L\"\n  value {\n  }\n}\n");

    // A record without a key cannot be found again: every call adds one.
    WriteText(file, "");
    ASSERT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "", file, "hide"), 0);
    ASSERT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "", file, "hide"), 0);
    // Neither record has a key to match on, so each call appends a fresh block instead of updating
    // the earlier one.
    const std::string keyless = "record {\n  value {\n    scale_d: 2\n    offset_d: 4\n  }\n}\n";
    EXPECT_EQ(ReadText(file), keyless + keyless);

    // Shift factors for an absent layer add nothing, but the file is still rewritten.
    WriteText(file, kPrune + kOther);
    ASSERT_EQ(VexoTfOp::WriteShiftNToRecordFile(kShifts, 2, "L", file), 0);
    // The pruning block ends up behind the other record, which is visible proof the file was
    // rewritten even though no record was added.
    EXPECT_EQ(ReadText(file), kOther + kPrune);
    EXPECT_UNLOCKED();
}

// Failures leave the file byte for byte as it was and the lock free.
TEST(LayerWriters, FailuresLeaveTheFile)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    // A file that parses cleanly. Name and type checks must fail on it before anything is written.
    const std::string good = kFullRecord + kPrune;
    // The unknown field sits in a different layer's record. The whole file is still refused, even
    // though layer "L" itself is well formed.
    const std::string bad = kFullRecord + "record {\n  key: \"x\"\n  value {\n    foo: 1\n  }\n}\n";
    struct Case {
        const char* what;
        std::string path;
        std::string content;  // written to path first unless empty
        std::string layer;
        int status;
    };
    // /dev/null resolves and reads as empty, but it cannot be replaced, so it fails at the write
    // step. Every name case contains a blank, a quote, a control character or DEL, and each is
    // refused with BAD_PARAMETERS before the file is read or written.
    const Case cases[] = {
        {"missing file", dir.File("missing.txt"), "", "L", util::PATH_NOT_RESOLVED},
        {"directory at the path", dir.Path(), "", "L", util::PATH_NOT_RESOLVED},
        {"unknown field", file, bad, "L", util::UNKNOWN_FIELD},
        {"unclosed block", file, kFullRecord + "record {\n", "L", util::UNKNOWN_FIELD},
        {"not a regular file", "/dev/null", "", "L", util::OPEN_FOR_WRITE_FAILED},
        {"blank in the name", file, good, "conv 1", util::BAD_PARAMETERS},
        {"tab in the name", file, good, "a\tb", util::BAD_PARAMETERS},
        {"carriage return in the name", file, good, "a\r", util::BAD_PARAMETERS},
        {"line feed in the name", file, good, "a\nb", util::BAD_PARAMETERS},
        {"quote in the name", file, good, "a\"b", util::BAD_PARAMETERS},
        {"NUL in the name", file, good, std::string("L\0evil", 6), util::BAD_PARAMETERS},
        {"control character in the name", file, good, "L\x01", util::BAD_PARAMETERS},
        {"DEL in the name", file, good, "L\x7f", util::BAD_PARAMETERS},
    };
    for (const Case& c : cases) {
        // The missing-file, directory and /dev/null cases keep their paths as they are. Only cases
        // with content get a file written first.
        if (!c.content.empty()) {
            WriteText(c.path, c.content);
        }
        // All five writers run against the same layer and path, and each must give the same
        // status. The index w in the messages tells which writer disagreed.
        const std::vector<std::function<int()>> writers = {
            [&] { return VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, c.layer, c.path, "INT8"); },
            [&] { return VexoTfOp::WriteWeightToRecordFile(kScales, kOffsets, 2, c.layer, c.path); },
            [&] { return VexoTfOp::WriteNuqRecordToFile(kScales, kOffsets, kClusters, 2, 3, c.layer, c.path); },
            [&] { return VexoTfOp::WriteShiftNToRecordFile(kShifts, 2, c.layer, c.path); },
            [&] { return VexoTfOp::WriteTensorBalanceFactorToRecordFile(kFactors, 1, c.layer, c.path); },
        };
        for (std::size_t w = 0; w < writers.size(); ++w) {
            EXPECT_EQ(writers[w](), c.status) << c.what << ", writer " << w;
            EXPECT_UNLOCKED();
            if (!c.content.empty()) {
                EXPECT_EQ(ReadText(c.path), c.content) << c.what << ", writer " << w;
            }
        }
    }
    // No failing writer may create the missing file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.txt")));

    // Null arrays with elements to read.
    WriteText(file, good);
    // Each writer gets a null array together with a count that asks for elements to be read.
    EXPECT_EQ(VexoTfOp::WriteDataToRecordFile(nullptr, kOffsets, "L", file, "INT8"), util::BAD_PARAMETERS);
    EXPECT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, nullptr, "L", file, "INT8"), util::BAD_PARAMETERS);
    EXPECT_EQ(VexoTfOp::WriteWeightToRecordFile(kScales, nullptr, 1, "L", file), util::BAD_PARAMETERS);
    EXPECT_EQ(VexoTfOp::WriteNuqRecordToFile(kScales, kOffsets, nullptr, 1, 1, "L", file), util::BAD_PARAMETERS);
    EXPECT_EQ(VexoTfOp::WriteShiftNToRecordFile(nullptr, 1, "L", file), util::BAD_PARAMETERS);
    EXPECT_EQ(VexoTfOp::WriteTensorBalanceFactorToRecordFile(nullptr, 1, "L", file), util::BAD_PARAMETERS);
    EXPECT_EQ(ReadText(file), good);
    EXPECT_UNLOCKED();

    // dst_type follows the layer-name rule, for a new layer and for one that keeps its type.
    for (const std::string& type : {std::string("IN T8"), std::string("a\"b"), std::string("x\n"),
             std::string("I\0T8", 4), std::string("\x1b")}) {
        for (const char* layer : {"new", "L"}) {
            EXPECT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, layer, file, type), util::BAD_PARAMETERS)
                << layer;
            EXPECT_EQ(ReadText(file), good);
        }
    }
    EXPECT_UNLOCKED();
}

// A record file without write permission: 6, the file as it was and the lock free.
TEST(LayerWriters, UnwritableFileGivesSix)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, kFullRecord);
    // The directory is opened up to everyone, so only the file's own mode stands in the way. A
    // rewrite that renamed a new file over the old one would still get through the directory, so
    // the refusal must come from the file's permission.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    // A 0444 mode only stops a process that lacks the privilege to override it, which is why the
    // attempt runs through ExpectAsUnprivileged.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    // The lambda checks the status and the lock count together, inside the unprivileged run.
    const auto attempt = [&] {
        return VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "new", file, "INT8") ==
                util::OPEN_FOR_WRITE_FAILED &&
            SemValue() == 1;
    };
    ExpectAsUnprivileged(attempt);
    EXPECT_EQ(ReadText(file), kFullRecord);
    // A single entry means no temporary file was left beside the record file.
    EXPECT_EQ(dir.EntryCount(), 1u);
    EXPECT_UNLOCKED();
}

// A rewrite cut short (here by the file size cap, as on a full disk) must not cost the
// other layers their records.
TEST(LayerWriters, FailedRewriteKeepsEveryRecord)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    std::string original;
    // Forty records make the file large enough that a cap of half its size stops the rewrite part
    // way through.
    for (int i = 0; i < 40; ++i) {
        original += "record {\n  key: \"layer" + std::to_string(i) + "\"\n  value {\n    scale_d: 1\n  }\n}\n";
    }
    WriteText(file, original);
    int status;
    {
        // The cap lives only in this block, so the reads and comparisons after it run without it.
        FileSizeCap cap(original.size() / 2);
        status = VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "new", file, "INT8");
    }
    EXPECT_EQ(status, util::OPEN_FOR_WRITE_FAILED);
    EXPECT_EQ(ReadText(file), original);
    EXPECT_EQ(dir.EntryCount(), 1u);
    EXPECT_UNLOCKED();
}

// Eight threads, each writing its own layers into one file: every record survives.
TEST(LayerWriters, ConcurrentWritersKeepEveryLayer)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, "");
    constexpr int kThreads = 8;
    constexpr int kLayersPerThread = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int l = 0; l < kLayersPerThread; ++l) {
                // Scale t*100+l is different for every layer; for example t=3, l=2 gives 302. A
                // block found in the final text can therefore only have come from its own writer.
                const float scale = static_cast<float>(t * 100 + l);
                const int offset = t;
                const std::string layer = "t" + std::to_string(t) + "_l" + std::to_string(l);
                if (VexoTfOp::WriteDataToRecordFile(&scale, &offset, layer, file, "hide") != 0) {
                    ++failures;
                }
                const float factor = 0.5f;
                // The second write to the same layer must see the first one's result. The expected
                // block holds both offset_d and tensor_balance_factor, so a lost update would show
                // as a missing line.
                if (VexoTfOp::WriteTensorBalanceFactorToRecordFile(&factor, 1, layer, file) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_UNLOCKED();

    vexo_tf::InnerData tree;
    ASSERT_EQ(vexo_tf::ParseRecordFile(file, tree), 0);
    // The count must be exactly 8 * 4 = 32. A duplicated or dropped record would change it.
    ASSERT_EQ(tree.RecordSize(), static_cast<uint64_t>(kThreads * kLayersPerThread));
    const std::string text = ReadText(file);
    for (int t = 0; t < kThreads; ++t) {
        for (int l = 0; l < kLayersPerThread; ++l) {
            const std::string layer = "t" + std::to_string(t) + "_l" + std::to_string(l);
            // The whole block is matched as exact text, so field order and values are checked
            // along with presence.
            const std::string block = "record {\n  key: \"" + layer + "\"\n  value {\n    scale_d: " +
                std::to_string(t * 100 + l) + "\n    offset_d: " + std::to_string(t) +
                "\n    tensor_balance_factor: 0.5\n  }\n}\n";
            EXPECT_NE(text.find(block), std::string::npos) << layer;
        }
    }
}

// An installed handler, unlike SIG_IGN, lets the signal interrupt a blocked sem_wait.
void IgnoreSignal(int) {}

// A signal while a writer waits for the lock must not let it in unlocked.
TEST(RecordLock, InterruptedWaitKeepsWaiting)
{
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, "");
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: sem_wait returns EINTR
    sigemptyset(&action.sa_mask);
    // The earlier action is saved so it can be restored at the end of the test.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    sem_t& sem = VexoTfOp::Initializer::GetInstance().sem;
    // The test takes the lock itself first, so the writer thread has to block in its wait.
    ASSERT_EQ(sem_wait(&sem), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", file, "hide"), 0);
        done = true;
    });
    // Five signals 20 ms apart. Each one wakes the writer's sem_wait with EINTR.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(writer.native_handle(), SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After all five interruptions the writer must still be waiting, and it must not have touched
    // the file.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(ReadText(file), "");
    // Only this post lets the writer in. The expected text afterwards shows it then completed
    // normally.
    sem_post(&sem);
    writer.join();
    EXPECT_EQ(ReadText(file), Block("    scale_d: 2\n    offset_d: 4\n"));
    EXPECT_UNLOCKED();
    sigaction(SIGUSR1, &previous, nullptr);
}

// An operator layer that includes the header and is loaded on its own (RTLD_LOCAL)
// shares the lock the library's writers take.
TEST(RecordLock, OneInstanceAcrossLibraries)
{
    // The peer library is loaded with RTLD_LOCAL, so its symbols are not merged into the global
    // namespace. VEXO_LIB_DIR comes from the build.
    void* peer = dlopen(VEXO_LIB_DIR "/librecord_peer.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(peer, nullptr) << dlerror();
    // PeerRecordLock hands back the Initializer as the peer library sees it.
    auto peerLock = reinterpret_cast<VexoTfOp::Initializer* (*)()>(dlsym(peer, "PeerRecordLock"));
    ASSERT_NE(peerLock, nullptr);
    VexoTfOp::Initializer* instance = peerLock();
    // Equal addresses mean the peer and this binary share one instance, and so one semaphore.
    EXPECT_EQ(instance, &VexoTfOp::Initializer::GetInstance());
    EXPECT_FALSE(instance->initialised);

    // Held through the peer, the lock keeps the library's writer out.
    TempDir dir;
    const std::string file = dir.File("record.txt");
    WriteText(file, "");
    // The lock is taken through the peer's pointer. The writer below takes it through the
    // library's own GetInstance.
    ASSERT_EQ(sem_wait(&instance->sem), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(VexoTfOp::WriteDataToRecordFile(kScales, kOffsets, "L", file, "hide"), 0);
        done = true;
    });
    // 100 ms gives the writer time to get past the lock if it were a separate one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    sem_post(&instance->sem);
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_UNLOCKED();
    // The library is closed only after the writer has joined and released the lock.
    dlclose(peer);
}

// Zero of either sign, the subnormal 1e-39 (below FLT_MIN, about 1.18e-38) and both infinities
// fail the check. Normal values from FLT_MIN up to FLT_MAX in magnitude pass, and so does NaN.
TEST(RecordHelpers, ValueCheck)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x;
        bool ok;
    };
    const Case cases[] = {
        {0.0f, false}, {-0.0f, false}, {1e-39f, false}, {FLT_MIN, true}, {-FLT_MIN, true}, {1.0f, true},
        {3.0e38f, true}, {FLT_MAX, true}, {-FLT_MAX, true}, {inf, false}, {-inf, false}, {std::nanf(""), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VexoTfOp::ValueCheck(c.x), c.ok) << c.x;
    }
}

// Every non-overlapping match is replaced, scanning left to right and resuming after the inserted
// text. So "aaaa" with "aa"→"a" gives "aa", and "ab" with "a"→"aa" stops at "aab".
TEST(RecordHelpers, ConvertLayerName)
{
    struct Case {
        std::string name, pattern, replacement, out;
    };
    const Case cases[] = {
        {"a/b/c", "/", "_", "a_b_c"},
        {"abc", "x", "_", "abc"},
        {"ab", "a", "aa", "aab"},  // inserted text is not searched again
        {"aaaa", "aa", "a", "aa"},
        {"conv/weights", "conv/", "", "weights"},
        {"", "a", "b", ""},
        {"keep", "", "x", "keep"},  // empty pattern: returns instead of looping
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        VexoTfOp::ConvertLayerName(name, c.pattern, c.replacement);
        EXPECT_EQ(name, c.out) << c.name << " " << c.pattern;
    }
}

// Each element becomes src[i] * factor. The caller must hold the lock on entry: success leaves it
// held and failure posts it.
TEST(RecordHelpers, ComputeDeqScale)
{
    sem_t& sem = VexoTfOp::Initializer::GetInstance().sem;
    const float src[] = {2.0f, 3.0e38f, 5.0f};
    float dst[] = {-1.0f, -1.0f, -1.0f};

    ASSERT_EQ(sem_wait(&sem), 0);
    // A count of 0 returns 0 and writes nothing.
    EXPECT_EQ(VexoTfOp::ComputeDeqScale(dst, src, 0.5f, 0), 0);
    EXPECT_EQ(SemValue(), 0);  // success leaves it held
    EXPECT_EQ(VexoTfOp::ComputeDeqScale(dst, src, 0.5f, 3), 0);
    EXPECT_EQ(dst[0], 1.0f);
    EXPECT_EQ(dst[1], 1.5e38f);
    EXPECT_EQ(dst[2], 2.5f);
    EXPECT_EQ(SemValue(), 0);

    dst[0] = dst[1] = dst[2] = -1.0f;
    // With factor 4, 2*4 = 8 is written, then 3e38*4 overflows to infinity and gives
    // DEQ_SCALE_OUT_OF_RANGE. dst[2] stays -1, so the loop stops after writing the first bad
    // element.
    EXPECT_EQ(VexoTfOp::ComputeDeqScale(dst, src, 4.0f, 3), util::DEQ_SCALE_OUT_OF_RANGE);
    EXPECT_EQ(dst[0], 8.0f);
    EXPECT_TRUE(std::isinf(dst[1]));
    EXPECT_EQ(dst[2], -1.0f);
    EXPECT_UNLOCKED();  // released on failure
}

}  // namespace
