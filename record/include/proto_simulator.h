// In-memory form of a record file: a tree of value nodes that serialises itself (Dump),
// a schema tree whose Parse turns text into value nodes, and the two file functions.
//
// File text, as written:
//   record {
//     key: "conv1"
//     value {
//       scale_d: 0.100000001
//       offset_d: -3
//     }
//   }
//   prune_record {<opaque body>}
//
// Every class is defined here so that outside code including this header shares the
// library's code. Nothing throws on purpose; nodes come from the non-throwing new and
// failures are int statuses (util::NO_DATA_OR_ALLOC_FAILED, util::UNKNOWN_FIELD, ...).
#ifndef VEXO_PROTO_SIMULATOR_H
#define VEXO_PROTO_SIMULATOR_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vexo_defs.h"
#include "vexo_status.h"

namespace vexo_tf {

enum FieldType {
    FIELD_TYPE_MESSAGE = 0,
    FIELD_TYPE_SINGLE_MESSAGE = 1,
    FIELD_TYPE_REPEATED_MESSAGE = 2,
    FIELD_TYPE_STRING = 3,
    FIELD_TYPE_FLOAT = 4,
    FIELD_TYPE_REPEATED_FLOAT = 5,
    FIELD_TYPE_INT = 6,
    FIELD_TYPE_REPEATED_INT = 7,
    FIELD_TYPE_REPEATED_UINT64 = 8,
    FIELD_TYPE_BOOL = 9,
};

namespace detail {

// Nine significant digits: the shortest %g text that gives every float back. A stream,
// not printf, so that the C library's numeric locale cannot put a decimal comma in the
// file; one per thread, as building a stream costs more than the number.
inline std::string FloatText(float value)
{
    thread_local std::ostringstream out;
    out.str(std::string());
    out.clear();
    out.precision(9);
    out << value;
    return out.str();
}

inline std::string ValueText(float value) { return std::to_string(value); }
inline std::string ValueText(int value) { return std::to_string(value); }
inline std::string ValueText(unsigned long value) { return std::to_string(value); }

// Stream extraction on purpose: garbage reads 0, an out-of-range number the type's
// limit, and "-1" for an unsigned 64-bit field wraps to 2^64 - 1.
template <typename T>
T ExtractNumber(const std::string& text)
{
    // One stream per thread: building a stream (and its locale) costs more than the read.
    thread_local std::istringstream in;
    in.clear();
    in.str(text);
    T value = T();
    in >> value;
    return value;
}

}  // namespace detail

// Base of every value node. Children are owned and kept in schema order.
class VEXO_EXPORT Data {
public:
    using Child = std::pair<std::string, std::unique_ptr<Data>>;

    std::string name;
    FieldType type;
    uint64_t level;
    bool hasValue = false;
    std::vector<Child> children;

    Data(const std::string& nodeName, FieldType nodeType, uint64_t nodeLevel)
        : name(nodeName), type(nodeType), level(nodeLevel)
    {
    }
    // Copies name, type and level only; Copy() or the subclass fills the rest.
    Data(const Data& other) : name(other.name), type(other.type), level(other.level) {}
    Data& operator=(const Data&) = delete;

    virtual ~Data() = default;

    virtual int Init()
    {
        for (Child& child : children) {
            int ret = child.second->Init();
            if (ret != util::SUCCESS) {
                return ret;
            }
        }
        return util::SUCCESS;
    }
    virtual int Copy(Data& /* source */) { return util::SUCCESS; }
    virtual void AddData(std::string /* name */, float& /* value */) {}
    virtual void AddData(std::string /* name */, int& /* value */) {}
    virtual void AddData(std::string /* name */, unsigned long& /* value */) {}
    virtual void AddData(std::string /* name */, std::string& /* value */) {}
    virtual void AddData(std::string /* name */, bool& /* value */) {}
    virtual int AddData(std::string /* name */, Data* /* node */) { return util::SUCCESS; }
    virtual void ClearData()
    {
        hasValue = false;
        for (Child& child : children) {
            child.second->ClearData();
        }
    }
    virtual std::string Dump()
    {
        if (!HasValue() || !IsMessage(type)) {
            return "";
        }
        const std::string space = GenSpace();
        std::string text = space + name + " {\n";
        for (Child& child : children) {
            text += child.second->Dump();
        }
        text += space + "}\n";
        return text;
    }

    bool HasValue() const
    {
        for (const Child& child : children) {
            if (child.second->HasValue()) {
                return true;
            }
        }
        return hasValue;
    }
    static bool IsMessage(FieldType fieldType)
    {
        return fieldType == FIELD_TYPE_MESSAGE || fieldType == FIELD_TYPE_SINGLE_MESSAGE ||
            fieldType == FIELD_TYPE_REPEATED_MESSAGE;
    }
    std::string GenSpace() const { return std::string(2 * level, ' '); }
    Data* GetChild(const std::string& childName) const
    {
        for (const Child& child : children) {
            if (child.first == childName) {
                return child.second.get();
            }
        }
        return nullptr;
    }
    Child* GetChildPair(const std::string& childName)
    {
        for (Child& child : children) {
            if (child.first == childName) {
                return &child;
            }
        }
        return nullptr;
    }

protected:
    // Appends a new node of type T as a child; false when the allocation fails.
    template <typename T, typename... Args>
    bool AppendChild(const std::string& childName, Args&&... args)
    {
        T* node = new (std::nothrow) T(std::forward<Args>(args)...);
        if (node == nullptr) {
            return false;
        }
        children.emplace_back(childName, std::unique_ptr<Data>(node));
        return true;
    }
    // Line of a scalar or list element: indentation, name, ": ", value text.
    std::string FieldLine(const std::string& text) const { return GenSpace() + name + ": " + text + "\n"; }
};

class VEXO_EXPORT BoolData : public Data {
public:
    bool value = false;

    using Data::Data;
    BoolData(const BoolData& other) : Data(other), value(other.value) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string /* name */, bool& data) override
    {
        value = data;
        hasValue = true;
    }
    int AddData(std::string /* name */, Data* node) override
    {
        auto* source = dynamic_cast<BoolData*>(node);
        if (source == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        value = source->value;
        hasValue = true;
        return util::SUCCESS;
    }
    std::string Dump() override { return HasValue() ? FieldLine(value ? "true" : "false") : ""; }
};

class VEXO_EXPORT FloatData : public Data {
public:
    float value = 0.0f;

    using Data::Data;
    FloatData(const FloatData& other) : Data(other), value(other.value) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string /* name */, float& data) override
    {
        value = data;
        hasValue = true;
    }
    int AddData(std::string /* name */, Data* node) override
    {
        auto* source = dynamic_cast<FloatData*>(node);
        if (source == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        value = source->value;
        hasValue = true;
        return util::SUCCESS;
    }
    std::string Dump() override { return HasValue() ? FieldLine(detail::FloatText(value)) : ""; }
};

class VEXO_EXPORT IntData : public Data {
public:
    int value = 0;

    using Data::Data;
    IntData(const IntData& other) : Data(other), value(other.value) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string /* name */, int& data) override
    {
        value = data;
        hasValue = true;
    }
    int AddData(std::string /* name */, Data* node) override
    {
        auto* source = dynamic_cast<IntData*>(node);
        if (source == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        value = source->value;
        hasValue = true;
        return util::SUCCESS;
    }
    std::string Dump() override { return HasValue() ? FieldLine(std::to_string(value)) : ""; }
};

class VEXO_EXPORT StringData : public Data {
public:
    using Data::Data;
    StringData(const StringData& other) : Data(other), text(other.text) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string /* name */, std::string& data) override
    {
        text = data;
        hasValue = true;
    }
    int AddData(std::string /* name */, Data* node) override
    {
        auto* source = dynamic_cast<StringData*>(node);
        if (source == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        text = source->text;
        hasValue = true;
        return util::SUCCESS;
    }
    // Emptied too, so that a block without this field cannot inherit an earlier block's text.
    void ClearData() override
    {
        hasValue = false;
        text.clear();
    }
    // The format has no escapes: the text goes out as stored.
    std::string Dump() override { return text.empty() ? "" : FieldLine("\"" + text + "\""); }

    std::string GetData() const { return text; }
    void SetData(std::string data) { AddData(name, data); }

private:
    std::string text;
};

template <typename T>
class VEXO_EXPORT ListData : public Data {
public:
    std::vector<T> values;

    using Data::Data;
    ListData(const ListData& other) : Data(other), values(other.values) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string /* name */, T& data) override
    {
        values.push_back(data);
        hasValue = true;
    }
    int AddData(std::string /* name */, Data* node) override
    {
        auto* source = dynamic_cast<ListData<T>*>(node);
        if (source == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        values.insert(values.end(), source->values.begin(), source->values.end());
        hasValue = true;
        return util::SUCCESS;
    }
    void ClearData() override
    {
        values.clear();
        hasValue = false;
    }
    std::string Dump() override
    {
        std::string text;
        if (HasValue()) {
            for (const T& value : values) {
                text += FieldLine(detail::ValueText(value));
            }
        }
        return text;
    }
    virtual uint64_t GetSize() const { return values.size(); }
    virtual T GetData(uint64_t index) const { return index < values.size() ? values[index] : T(); }
};

class VEXO_EXPORT FloatListData : public ListData<float> {
public:
    using ListData<float>::ListData;
    FloatListData(const FloatListData& other) = default;

    std::string Dump() override
    {
        std::string text;
        if (HasValue()) {
            for (float value : values) {
                text += FieldLine(detail::FloatText(value));
            }
        }
        return text;
    }
};

class VEXO_EXPORT IntListData : public ListData<int> {
public:
    using ListData<int>::ListData;
    IntListData(const IntListData& other) = default;
};

class VEXO_EXPORT UnsignedIntListData : public ListData<unsigned long> {
public:
    using ListData<unsigned long>::ListData;
    UnsignedIntListData(const UnsignedIntListData& other) = default;
};

// The `value` block: nine fields in the order they are written.
class VEXO_EXPORT ValueData : public Data {
public:
    using Data::Data;
    ValueData(const ValueData& other) : Data(other) {}

    int Init() override
    {
        const uint64_t childLevel = level + 1;
        std::vector<Child> made;
        made.swap(children);
        bool ok = AppendChild<FloatData>("scale_d", "scale_d", FIELD_TYPE_FLOAT, childLevel) &&
            AppendChild<IntData>("offset_d", "offset_d", FIELD_TYPE_INT, childLevel) &&
            AppendChild<FloatListData>("scale_w", "scale_w", FIELD_TYPE_REPEATED_FLOAT, childLevel) &&
            AppendChild<IntListData>("offset_w", "offset_w", FIELD_TYPE_REPEATED_INT, childLevel) &&
            AppendChild<UnsignedIntListData>("shift_bit", "shift_bit", FIELD_TYPE_REPEATED_UINT64, childLevel) &&
            AppendChild<IntListData>("cluster", "cluster", FIELD_TYPE_REPEATED_INT, childLevel) &&
            AppendChild<BoolData>("skip_fusion", "skip_fusion", FIELD_TYPE_BOOL, childLevel) &&
            AppendChild<StringData>("dst_type", "dst_type", FIELD_TYPE_STRING, childLevel) &&
            AppendChild<FloatListData>("tensor_balance_factor", "tensor_balance_factor",
                FIELD_TYPE_REPEATED_FLOAT, childLevel);
        if (!ok) {
            children.swap(made);  // drop what this call created
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        return Data::Init();
    }

    // Deep copy of the nine fields; the copy is written even when every field is empty.
    int Copy(Data& source) override
    {
        static const char* const kFields[] = {"scale_d", "offset_d", "scale_w", "offset_w", "shift_bit",
            "cluster", "skip_fusion", "dst_type", "tensor_balance_factor"};
        children.reserve(children.size() + 9);
        for (std::size_t i = 0; i < 9; ++i) {
            const char* field = kFields[i];
            // Fields made by Init sit in schema order; look further only when they do not.
            Data* node = i < source.children.size() && source.children[i].first == field
                ? source.children[i].second.get()
                : source.GetChild(field);
            if (node == nullptr) {
                return util::NO_DATA_OR_ALLOC_FAILED;
            }
            Data* copy = CopyField(*node);
            if (copy == nullptr) {
                return util::NO_DATA_OR_ALLOC_FAILED;
            }
            children.emplace_back(field, std::unique_ptr<Data>(copy));
        }
        hasValue = true;
        return util::SUCCESS;
    }

    using Data::AddData;
    int AddData(std::string fieldName, Data* node) override
    {
        Data* field = GetChild(fieldName);
        if (node == nullptr || field == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        int ret = field->AddData(fieldName, node);
        if (ret != util::SUCCESS) {
            return ret;
        }
        hasValue = true;
        return util::SUCCESS;
    }

    void SetScaleD(float value) const { Set("scale_d", value); }
    void SetOffsetD(int value) const { Set("offset_d", value); }
    void SetDstType(std::string value) const { Set("dst_type", value); }
    void ClearScaleW() const { Clear("scale_w"); }
    void AddScaleW(float value) const { Set("scale_w", value); }
    void ClearOffsetW() const { Clear("offset_w"); }
    void AddOffsetW(int value) const { Set("offset_w", value); }
    void ClearCluster() const { Clear("cluster"); }
    void AddCluster(int value) const { Set("cluster", value); }
    void ClearShiftBit() const { Clear("shift_bit"); }
    void AddShiftBit(unsigned long value) const { Set("shift_bit", value); }
    void ClearTensorBalanceFactor() const { Clear("tensor_balance_factor"); }
    void AddTensorBalanceFactor(float value) const { Set("tensor_balance_factor", value); }

private:
    template <typename T>
    void Set(const char* field, T value) const
    {
        Data* node = GetChild(field);
        if (node != nullptr) {
            node->AddData(field, value);
        }
    }
    void Clear(const char* field) const
    {
        Data* node = GetChild(field);
        if (node != nullptr) {
            node->ClearData();
        }
    }
    template <typename T>
    static Data* CopyAs(Data& node)
    {
        auto* typed = dynamic_cast<T*>(&node);
        return typed == nullptr ? nullptr : new (std::nothrow) T(*typed);
    }
    // Most derived first: FloatListData is a ListData<float>.
    static Data* CopyField(Data& node)
    {
        switch (node.type) {
            case FIELD_TYPE_FLOAT: return CopyAs<FloatData>(node);
            case FIELD_TYPE_INT: return CopyAs<IntData>(node);
            case FIELD_TYPE_BOOL: return CopyAs<BoolData>(node);
            case FIELD_TYPE_STRING: return CopyAs<StringData>(node);
            case FIELD_TYPE_REPEATED_FLOAT: return CopyAs<FloatListData>(node);
            case FIELD_TYPE_REPEATED_INT: return CopyAs<IntListData>(node);
            case FIELD_TYPE_REPEATED_UINT64: return CopyAs<UnsignedIntListData>(node);
            default: return nullptr;
        }
    }
};

class VEXO_EXPORT RecordData : public Data {
public:
    using Data::Data;
    RecordData(const RecordData& other) : Data(other) {}

    int Init() override
    {
        const uint64_t childLevel = level + 1;
        std::vector<Child> made;
        made.swap(children);
        bool ok = AppendChild<StringData>("key", "key", FIELD_TYPE_STRING, childLevel) &&
            AppendChild<ValueData>("value", "value", FIELD_TYPE_SINGLE_MESSAGE, childLevel);
        if (!ok) {
            children.swap(made);
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        return Data::Init();
    }

    int Copy(Data& source) override
    {
        auto* key = dynamic_cast<StringData*>(source.GetChild("key"));
        auto* value = dynamic_cast<ValueData*>(source.GetChild("value"));
        if (key == nullptr || value == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        std::unique_ptr<Data> keyCopy(new (std::nothrow) StringData(*key));
        std::unique_ptr<Data> valueCopy(new (std::nothrow) ValueData(*value));
        if (keyCopy == nullptr || valueCopy == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        int ret = valueCopy->Copy(*value);
        if (ret != util::SUCCESS) {
            return ret;
        }
        children.reserve(children.size() + 2);
        children.emplace_back("key", std::move(keyCopy));
        children.emplace_back("value", std::move(valueCopy));
        hasValue = true;
        return util::SUCCESS;
    }

    using Data::AddData;
    int AddData(std::string childName, Data* node) override
    {
        Child* slot = GetChildPair(childName);
        if (node == nullptr || slot == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        std::unique_ptr<Data> copy;
        if (childName == "key") {
            auto* key = dynamic_cast<StringData*>(node);
            if (key == nullptr) {
                return util::NO_DATA_OR_ALLOC_FAILED;
            }
            copy.reset(new (std::nothrow) StringData(*key));
        } else if (childName == "value") {
            auto* value = dynamic_cast<ValueData*>(node);
            if (value == nullptr) {
                return util::NO_DATA_OR_ALLOC_FAILED;
            }
            copy.reset(new (std::nothrow) ValueData(*value));
            if (copy != nullptr) {
                int ret = copy->Copy(*value);
                if (ret != util::SUCCESS) {
                    return ret;
                }
            }
        } else {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        if (copy == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        slot->second = std::move(copy);
        hasValue = true;
        return util::SUCCESS;
    }

    bool HasKey() const
    {
        Data* key = GetChild("key");
        return key != nullptr && key->HasValue();
    }
    std::string Key() const
    {
        auto* key = dynamic_cast<StringData*>(GetChild("key"));
        return key == nullptr ? std::string() : key->GetData();
    }
    void SetKey(std::string text) const
    {
        auto* key = dynamic_cast<StringData*>(GetChild("key"));
        if (key != nullptr) {
            key->SetData(std::move(text));
        }
    }
    ValueData* Value() const { return dynamic_cast<ValueData*>(GetChild("value")); }
};

// A pruning block, carried as its raw body text.
class VEXO_EXPORT RecordDataPrune : public Data {
public:
    std::string raw;

    using Data::Data;
    RecordDataPrune(const RecordDataPrune& other) : Data(other) {}

    int Init() override
    {
        raw.clear();
        return Data::Init();
    }
    int Copy(Data& source) override
    {
        auto* prune = dynamic_cast<RecordDataPrune*>(&source);
        if (prune == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        raw = prune->raw;
        hasValue = true;
        return util::SUCCESS;
    }
    using Data::AddData;
    void AddData(std::string /* name */, std::string& text) override { raw = text; }
    std::string Dump() override { return "prune_record {" + raw + "}\n"; }
};

// A whole record file: its records in file order, then its pruning blocks.
class VEXO_EXPORT InnerData : public Data {
public:
    std::vector<std::unique_ptr<RecordData>> records;
    std::vector<std::unique_ptr<RecordDataPrune>> pruneRecords;

    InnerData() : Data("InnerScaleOffsetRecord", FIELD_TYPE_SINGLE_MESSAGE, 0) {}
    InnerData(const InnerData&) = delete;

    using Data::AddData;
    int AddData(std::string childName, Data* node) override
    {
        if (node == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        if (childName == "record") {
            return Append(records, node);
        }
        if (childName == "prune_record") {
            return Append(pruneRecords, node);
        }
        std::printf("Error raised from proto_simulator.h\n");
        return util::UNKNOWN_FIELD;
    }
    void ClearData() override
    {
        records.clear();
        pruneRecords.clear();
        hasValue = false;
    }
    std::string Dump() override
    {
        std::string text;
        for (auto& record : records) {
            text += record->Dump();
        }
        for (auto& prune : pruneRecords) {
            text += prune->Dump();
        }
        return text;
    }

    uint64_t RecordSize() const { return records.size(); }
    RecordData* GetRecord(uint64_t index) const { return index < records.size() ? records[index].get() : nullptr; }
    // A new, empty record behind all others; null when it cannot be made.
    RecordData* AddRecord()
    {
        std::unique_ptr<RecordData> record(
            new (std::nothrow) RecordData("record", FIELD_TYPE_REPEATED_MESSAGE, 0));
        if (record == nullptr || record->Init() != util::SUCCESS) {
            return nullptr;
        }
        records.push_back(std::move(record));
        hasValue = true;
        return records.back().get();
    }

private:
    template <typename T>
    int Append(std::vector<std::unique_ptr<T>>& list, Data* node)
    {
        auto* source = dynamic_cast<T*>(node);
        if (source == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        std::unique_ptr<T> copy(new (std::nothrow) T(*source));
        if (copy == nullptr) {
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        int ret = copy->Copy(*source);
        if (ret != util::SUCCESS) {
            return ret;
        }
        list.push_back(std::move(copy));
        hasValue = true;
        return util::SUCCESS;
    }
};

// Schema node. Each child maps an element name to its schema node and a scratch value
// node that every block of that name is parsed into before it is copied into the tree.
class VEXO_EXPORT Proto {
public:
    using Slot = std::pair<std::unique_ptr<Proto>, std::unique_ptr<Data>>;

    std::string name;
    uint64_t level = 0;
    std::map<std::string, Slot> children;

    explicit Proto(const std::string& protoName, uint64_t protoLevel = 0) : name(protoName), level(protoLevel) {}
    Proto(const Proto&) = delete;
    Proto& operator=(const Proto&) = delete;

    virtual int Init()
    {
        for (auto& child : children) {
            int ret = child.second.first->Init();
            if (ret != util::SUCCESS) {
                return ret;
            }
            ret = child.second.second->Init();
            if (ret != util::SUCCESS) {
                return ret;
            }
        }
        return util::SUCCESS;
    }
    virtual ~Proto() = default;

    // Parses a message body into data. 14 for a name the schema does not allow here or
    // for text the scanner cannot consume (an unclosed brace, a field without a value).
    virtual int Parse(const std::string& text, Data& data)
    {
        std::size_t position = 0;
        std::string childName;
        std::string body;
        for (;;) {
            bool found = false;
            int ret = GetSegmentation(text, childName, body, position, found);
            if (ret != util::SUCCESS) {
                return ret;
            }
            if (!found) {
                return util::SUCCESS;
            }
            if (!HasChild(childName)) {
                return util::UNKNOWN_FIELD;
            }
            Proto* proto = GetProto(childName);
            Data* scratch = GetData(childName);
            if (proto == nullptr || scratch == nullptr) {
                return util::NO_DATA_OR_ALLOC_FAILED;
            }
            scratch->ClearData();
            ret = proto->Parse(body, *scratch);
            if (ret != util::SUCCESS) {
                return ret;
            }
            ret = data.AddData(childName, scratch);
            if (ret != util::SUCCESS) {
                return ret;
            }
        }
    }

    static bool IsWhiteSpace(char ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' '; }
    static bool IsSeparator(char ch) { return IsWhiteSpace(ch) || ch == ':' || ch == '{'; }
    // True when the first non-white character from position on is an opening brace.
    static bool IsMessage(const std::string& text, std::size_t position)
    {
        while (position < text.size() && IsWhiteSpace(text[position])) {
            ++position;
        }
        return position < text.size() && text[position] == '{';
    }

    // Body of a message: the text strictly between the first opening brace and its match,
    // braces inside double quotes not counted. False when the match is missing.
    static bool GetMessageSeg(const std::string& text, std::size_t start, std::string& body, std::size_t& position)
    {
        bool inQuotes = false;
        std::size_t opened = 0;
        std::size_t closed = 0;
        std::size_t bodyStart = 0;
        for (std::size_t i = start; i < text.size(); ++i) {
            const char ch = text[i];
            if (ch == '"') {
                inQuotes = !inQuotes;
            } else if (!inQuotes && ch == '{') {
                if (opened++ == 0) {
                    bodyStart = i + 1;
                }
            } else if (!inQuotes && ch == '}') {
                if (++closed == opened) {
                    body.assign(text, bodyStart, i - bodyStart);
                    position = i + 1;
                    return true;
                }
            }
        }
        return false;
    }

    // Value of a field: the first run of non-white characters after the first colon; it
    // must end in white space inside this body. False when there is no such run.
    static bool GetFieldSeg(const std::string& text, std::size_t start, std::string& body, std::size_t& position)
    {
        std::size_t i = text.find(':', start);
        if (i == std::string::npos) {
            return false;
        }
        ++i;
        while (i < text.size() && IsWhiteSpace(text[i])) {
            ++i;
        }
        const std::size_t valueStart = i;
        while (i < text.size() && !IsWhiteSpace(text[i])) {
            ++i;
        }
        if (i == valueStart || i == text.size()) {
            return false;
        }
        body.assign(text, valueStart, i - valueStart);
        position = i;
        return true;
    }

    // Next element from position on: found is false at the end of the text. Text that
    // cannot be consumed gives UNKNOWN_FIELD rather than being dropped silently.
    static int GetSegmentation(const std::string& text, std::string& elementName, std::string& body,
        std::size_t& position, bool& found)
    {
        found = false;
        std::size_t i = position;
        while (i < text.size() && IsWhiteSpace(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            position = i;
            return util::SUCCESS;
        }
        const std::size_t nameStart = i;
        while (i < text.size() && !IsSeparator(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            return util::UNKNOWN_FIELD;
        }
        elementName.assign(text, nameStart, i - nameStart);
        const bool complete = IsMessage(text, i) ? GetMessageSeg(text, i, body, position)
                                                 : GetFieldSeg(text, i, body, position);
        if (!complete) {
            return util::UNKNOWN_FIELD;
        }
        found = true;
        return util::SUCCESS;
    }

    void AddChild(const std::string& childName, Proto* proto, Data* scratch)
    {
        children[childName] = Slot(std::unique_ptr<Proto>(proto), std::unique_ptr<Data>(scratch));
    }
    bool HasChild(const std::string& childName) const { return children.count(childName) != 0; }
    Proto* GetProto(const std::string& childName) const
    {
        auto it = children.find(childName);
        return it == children.end() ? nullptr : it->second.first.get();
    }
    Data* GetData(const std::string& childName) const
    {
        auto it = children.find(childName);
        return it == children.end() ? nullptr : it->second.second.get();
    }

protected:
    // Adds a schema node and its scratch node, both of the given level; false when
    // either allocation fails (nothing is added then).
    template <typename P, typename D>
    bool AddPair(const std::string& childName, FieldType fieldType, uint64_t childLevel)
    {
        std::unique_ptr<Proto> proto(new (std::nothrow) P(childName, childLevel));
        std::unique_ptr<Data> scratch(new (std::nothrow) D(childName, fieldType, childLevel));
        if (proto == nullptr || scratch == nullptr) {
            return false;
        }
        AddChild(childName, proto.release(), scratch.release());
        return true;
    }
};

class VEXO_EXPORT BoolProto : public Proto {
public:
    using Proto::Proto;
    int Parse(const std::string& text, Data& data) override
    {
        bool value = text == "true";
        data.AddData(name, value);
        return util::SUCCESS;
    }
};

class VEXO_EXPORT FloatProto : public Proto {
public:
    using Proto::Proto;
    int Parse(const std::string& text, Data& data) override
    {
        float value = detail::ExtractNumber<float>(text);
        data.AddData(name, value);
        return util::SUCCESS;
    }
};

class VEXO_EXPORT IntProto : public Proto {
public:
    using Proto::Proto;
    int Parse(const std::string& text, Data& data) override
    {
        int value = detail::ExtractNumber<int>(text);
        data.AddData(name, value);
        return util::SUCCESS;
    }
};

class VEXO_EXPORT UnsignedIntProto : public Proto {
public:
    using Proto::Proto;
    int Parse(const std::string& text, Data& data) override
    {
        unsigned long value = detail::ExtractNumber<unsigned long>(text);
        data.AddData(name, value);
        return util::SUCCESS;
    }
};

class VEXO_EXPORT StringProto : public Proto {
public:
    using Proto::Proto;
    // The text between the first and the last double quote; after a lone quote, the rest.
    // A text that could not be read back once written is refused like an unknown name,
    // and an empty one, which is written as no line at all, reads as a field not there.
    int Parse(const std::string& text, Data& data) override
    {
        std::string value;
        const std::size_t first = text.find('"');
        if (first == std::string::npos) {
            value = text;
        } else {
            const std::size_t last = text.rfind('"');
            value = last == first ? text.substr(first + 1) : text.substr(first + 1, last - first - 1);
        }
        if (!Writable(value)) {
            return util::UNKNOWN_FIELD;
        }
        if (!value.empty()) {
            data.AddData(name, value);
        }
        return util::SUCCESS;
    }

    // A string goes out as "text" with nothing escaped. White space would end the value
    // early (the message form key { a b } can hold it), and the quotes of the line must
    // pair up with every brace inside them, or the enclosing block ends elsewhere.
    static bool Writable(const std::string& value)
    {
        bool inQuotes = true;  // behind the opening quote
        for (const char ch : value) {
            if (Proto::IsWhiteSpace(ch)) {
                return false;
            }
            if (ch == '"') {
                inQuotes = !inQuotes;
            } else if (!inQuotes && (ch == '{' || ch == '}')) {
                return false;
            }
        }
        return inQuotes;
    }
};

class VEXO_EXPORT PruneRecord : public Proto {
public:
    using Proto::Proto;
    // The body is written back between one pair of braces. The field form
    // (prune_record: {) can carry a body whose braces or quotes do not pair up; written
    // back it would swallow the rest of the file, so it is refused.
    int Parse(const std::string& text, Data& data) override
    {
        if (!ClosesAsBody(text)) {
            return util::UNKNOWN_FIELD;
        }
        std::string body = text;
        data.AddData(name, body);
        return util::SUCCESS;
    }

    // True when "{" + body + "}" is read back (GetMessageSeg) as exactly this body.
    static bool ClosesAsBody(const std::string& body)
    {
        bool inQuotes = false;
        std::size_t depth = 1;
        for (const char ch : body) {
            if (ch == '"') {
                inQuotes = !inQuotes;
            } else if (!inQuotes && ch == '{') {
                ++depth;
            } else if (!inQuotes && ch == '}' && --depth == 0) {
                return false;
            }
        }
        return !inQuotes && depth == 1;
    }
};

class VEXO_EXPORT ValueProto : public Proto {
public:
    using Proto::Proto;
    int Init() override
    {
        const uint64_t childLevel = level + 1;
        bool ok = AddPair<FloatProto, FloatData>("scale_d", FIELD_TYPE_FLOAT, childLevel) &&
            AddPair<IntProto, IntData>("offset_d", FIELD_TYPE_INT, childLevel) &&
            AddPair<FloatProto, FloatListData>("scale_w", FIELD_TYPE_REPEATED_FLOAT, childLevel) &&
            AddPair<IntProto, IntListData>("offset_w", FIELD_TYPE_REPEATED_INT, childLevel) &&
            AddPair<UnsignedIntProto, UnsignedIntListData>("shift_bit", FIELD_TYPE_REPEATED_UINT64, childLevel) &&
            AddPair<IntProto, IntListData>("cluster", FIELD_TYPE_REPEATED_INT, childLevel) &&
            AddPair<BoolProto, BoolData>("skip_fusion", FIELD_TYPE_BOOL, childLevel) &&
            AddPair<StringProto, StringData>("dst_type", FIELD_TYPE_STRING, childLevel) &&
            AddPair<FloatProto, FloatListData>("tensor_balance_factor", FIELD_TYPE_REPEATED_FLOAT, childLevel);
        if (!ok) {
            children.clear();
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        return Proto::Init();
    }
};

class VEXO_EXPORT RecordProto : public Proto {
public:
    using Proto::Proto;
    int Init() override
    {
        const uint64_t childLevel = level + 1;
        bool ok = AddPair<StringProto, StringData>("key", FIELD_TYPE_STRING, childLevel) &&
            AddPair<ValueProto, ValueData>("value", FIELD_TYPE_SINGLE_MESSAGE, childLevel);
        if (!ok) {
            children.clear();
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        return Proto::Init();
    }
};

class VEXO_EXPORT InnerProto : public Proto {
public:
    InnerProto() : Proto("InnerScaleOffsetRecord", 0) {}
    int Init() override
    {
        // Records and pruning blocks sit at the root's own level.
        bool ok = AddPair<RecordProto, RecordData>("record", FIELD_TYPE_REPEATED_MESSAGE, level) &&
            AddPair<PruneRecord, RecordDataPrune>("prune_record", FIELD_TYPE_REPEATED_MESSAGE, level);
        if (!ok) {
            children.clear();
            return util::NO_DATA_OR_ALLOC_FAILED;
        }
        return Proto::Init();
    }
};

// Appends the records of the file at path to data. 0; 5 when the path does not resolve,
// is not a regular file (a FIFO or device is not even read) or cannot be read in full;
// 13 or 14 from the parse (records before the failing block stay in data).
VEXO_EXPORT int ParseRecordFile(std::string path, InnerData& data);

// Replaces the file at path with data.Dump(): the text goes to a temporary file beside
// it that is renamed over the original only once it is complete, so a kill leaves the
// old or the new file and a failure (6) the original as it was. Where no file can be
// created beside it, an existing file is rewritten in place (and restored on failure).
// 6 also for a path that is not a regular file.
VEXO_EXPORT int WriteToRecordFile(InnerData& data, const std::string& path);

}  // namespace vexo_tf

#endif  // VEXO_PROTO_SIMULATOR_H
