// A fresh record file in a per-process temporary folder, and the value of one layer read
// back through the record model.
#ifndef VEXO_TESTS_TF_RECORD_READBACK_H
#define VEXO_TESTS_TF_RECORD_READBACK_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto_simulator.h"

struct ScratchRecordFile {
    explicit ScratchRecordFile(const std::string& tag)
        : dir((std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()))).string()),
          path(dir + "/record.txt")
    {
        std::filesystem::create_directories(dir);
        std::ofstream(path).close();
    }
    ~ScratchRecordFile() { std::filesystem::remove_all(dir); }
    // The value of the layer's record, or null when the file or the layer is missing.
    vexo_tf::ValueData* Layer(const std::string& name)
    {
        tree = std::make_unique<vexo_tf::InnerData>();
        EXPECT_EQ(tree->Init(), 0);
        EXPECT_EQ(vexo_tf::ParseRecordFile(path, *tree), 0);
        for (uint64_t i = 0; i < tree->RecordSize(); ++i) {
            if (tree->GetRecord(i)->Key() == name) {
                return tree->GetRecord(i)->Value();
            }
        }
        return nullptr;
    }
    template <typename T>
    static std::vector<T> List(vexo_tf::ValueData* value, const std::string& field)
    {
        std::vector<T> out;
        auto* list = dynamic_cast<vexo_tf::ListData<T>*>(value->GetChild(field));
        EXPECT_NE(list, nullptr) << field;
        for (uint64_t i = 0; list != nullptr && i < list->GetSize(); ++i) {
            out.push_back(list->GetData(i));
        }
        return out;
    }
    std::string dir;
    std::string path;
    std::unique_ptr<vexo_tf::InnerData> tree;
};

#endif  // VEXO_TESTS_TF_RECORD_READBACK_H
