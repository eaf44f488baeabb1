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
// The members are defined in the library, so outside code including this header runs
// the library's code; constructors, templates and the scanner's character tests stay
// inline. Nothing throws on purpose; nodes come from the non-throwing new and failures
// are int statuses (util::NO_DATA_OR_ALLOC_FAILED, util::UNKNOWN_FIELD, ...).
#ifndef VEXO_PROTO_SIMULATOR_H
#define VEXO_PROTO_SIMULATOR_H

#include <cstdint>
#include <map>
#include <memory>
#include <new>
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

// Element text of ListData<T>; float lists in the schema are FloatListData, which write
// nine significant digits instead.
inline std::string ValueText(float value) { return std::to_string(value); }
inline std::string ValueText(int value) { return std::to_string(value); }
inline std::string ValueText(unsigned long value) { return std::to_string(value); }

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

    virtual ~Data();

    virtual int Init();
    virtual int Copy(Data& source);
    virtual void AddData(std::string name, float& value);
    virtual void AddData(std::string name, int& value);
    virtual void AddData(std::string name, unsigned long& value);
    virtual void AddData(std::string name, std::string& value);
    virtual void AddData(std::string name, bool& value);
    virtual int AddData(std::string name, Data* node);
    virtual void ClearData();
    virtual std::string Dump();

    bool HasValue() const;
    static bool IsMessage(FieldType fieldType);
    std::string GenSpace() const;
    Data* GetChild(const std::string& childName) const;
    Child* GetChildPair(const std::string& childName);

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
    std::string FieldLine(const std::string& text) const;
};

class VEXO_EXPORT BoolData : public Data {
public:
    bool value = false;

    using Data::Data;
    BoolData(const BoolData& other) : Data(other), value(other.value) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string name, bool& data) override;
    int AddData(std::string name, Data* node) override;
    std::string Dump() override;
};

class VEXO_EXPORT FloatData : public Data {
public:
    float value = 0.0f;

    using Data::Data;
    FloatData(const FloatData& other) : Data(other), value(other.value) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string name, float& data) override;
    int AddData(std::string name, Data* node) override;
    std::string Dump() override;
};

class VEXO_EXPORT IntData : public Data {
public:
    int value = 0;

    using Data::Data;
    IntData(const IntData& other) : Data(other), value(other.value) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string name, int& data) override;
    int AddData(std::string name, Data* node) override;
    std::string Dump() override;
};

class VEXO_EXPORT StringData : public Data {
public:
    using Data::Data;
    StringData(const StringData& other) : Data(other), text(other.text) { hasValue = other.HasValue(); }

    using Data::AddData;
    void AddData(std::string name, std::string& data) override;
    int AddData(std::string name, Data* node) override;
    // Emptied too, so that a block without this field cannot inherit an earlier block's text.
    void ClearData() override;
    // The format has no escapes: the text goes out as stored.
    std::string Dump() override;

    std::string GetData() const;
    void SetData(std::string data);

private:
    std::string text;
};

// A template, so its members stay here: callers may instantiate it for their own types.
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

    std::string Dump() override;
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

    int Init() override;
    // Deep copy of the nine fields; the copy is written even when every field is empty.
    int Copy(Data& source) override;

    using Data::AddData;
    int AddData(std::string fieldName, Data* node) override;

    void SetScaleD(float value) const;
    void SetOffsetD(int value) const;
    void SetDstType(std::string value) const;
    void ClearScaleW() const;
    void AddScaleW(float value) const;
    void ClearOffsetW() const;
    void AddOffsetW(int value) const;
    void ClearCluster() const;
    void AddCluster(int value) const;
    void ClearShiftBit() const;
    void AddShiftBit(unsigned long value) const;
    void ClearTensorBalanceFactor() const;
    void AddTensorBalanceFactor(float value) const;

private:
    template <typename T>
    void Set(const char* field, T value) const;
    void Clear(const char* field) const;
    template <typename T>
    static Data* CopyAs(Data& node);
    // Most derived first: FloatListData is a ListData<float>.
    static Data* CopyField(Data& node);
};

class VEXO_EXPORT RecordData : public Data {
public:
    using Data::Data;
    RecordData(const RecordData& other) : Data(other) {}

    int Init() override;
    int Copy(Data& source) override;

    using Data::AddData;
    int AddData(std::string childName, Data* node) override;

    bool HasKey() const;
    std::string Key() const;
    void SetKey(std::string text) const;
    ValueData* Value() const;
};

// A pruning block, carried as its raw body text.
class VEXO_EXPORT RecordDataPrune : public Data {
public:
    std::string raw;

    using Data::Data;
    RecordDataPrune(const RecordDataPrune& other) : Data(other) {}

    int Init() override;
    int Copy(Data& source) override;
    using Data::AddData;
    void AddData(std::string name, std::string& text) override;
    std::string Dump() override;
};

// A whole record file: its records in file order, then its pruning blocks.
class VEXO_EXPORT InnerData : public Data {
public:
    std::vector<std::unique_ptr<RecordData>> records;
    std::vector<std::unique_ptr<RecordDataPrune>> pruneRecords;

    InnerData() : Data("InnerScaleOffsetRecord", FIELD_TYPE_SINGLE_MESSAGE, 0) {}
    InnerData(const InnerData&) = delete;

    using Data::AddData;
    int AddData(std::string childName, Data* node) override;
    void ClearData() override;
    std::string Dump() override;

    uint64_t RecordSize() const;
    RecordData* GetRecord(uint64_t index) const;
    // A new, empty record behind all others; null when it cannot be made.
    RecordData* AddRecord();

private:
    template <typename T>
    int Append(std::vector<std::unique_ptr<T>>& list, Data* node);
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

    virtual int Init();
    virtual ~Proto();

    // Parses a message body into data. 14 for a name the schema does not allow here or
    // for text the scanner cannot consume (an unclosed brace, a field without a value).
    virtual int Parse(const std::string& text, Data& data);

    // Inline: the scanner asks them of every character.
    static bool IsWhiteSpace(char ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' '; }
    static bool IsSeparator(char ch) { return IsWhiteSpace(ch) || ch == ':' || ch == '{'; }
    // True when the first non-white character from position on is an opening brace.
    static bool IsMessage(const std::string& text, std::size_t position);

    // Body of a message: the text strictly between the first opening brace and its match,
    // braces inside double quotes not counted. False when the match is missing.
    static bool GetMessageSeg(const std::string& text, std::size_t start, std::string& body, std::size_t& position);

    // Value of a field: the first run of non-white characters after the first colon; it
    // must end in white space inside this body. False when there is no such run.
    static bool GetFieldSeg(const std::string& text, std::size_t start, std::string& body, std::size_t& position);

    // Next element from position on: found is false at the end of the text. Text that
    // cannot be consumed gives UNKNOWN_FIELD rather than being dropped silently.
    static int GetSegmentation(const std::string& text, std::string& elementName, std::string& body,
        std::size_t& position, bool& found);

    void AddChild(const std::string& childName, Proto* proto, Data* scratch);
    bool HasChild(const std::string& childName) const;
    Proto* GetProto(const std::string& childName) const;
    Data* GetData(const std::string& childName) const;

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
    int Parse(const std::string& text, Data& data) override;
};

class VEXO_EXPORT FloatProto : public Proto {
public:
    using Proto::Proto;
    int Parse(const std::string& text, Data& data) override;
};

class VEXO_EXPORT IntProto : public Proto {
public:
    using Proto::Proto;
    int Parse(const std::string& text, Data& data) override;
};

class VEXO_EXPORT UnsignedIntProto : public Proto {
public:
    using Proto::Proto;
    int Parse(const std::string& text, Data& data) override;
};

class VEXO_EXPORT StringProto : public Proto {
public:
    using Proto::Proto;
    // The text between the first and the last double quote; after a lone quote, the rest.
    // A text that could not be read back once written is refused like an unknown name,
    // and an empty one, which is written as no line at all, reads as a field not there.
    int Parse(const std::string& text, Data& data) override;

    // A string goes out as "text" with nothing escaped. White space would end the value
    // early (the message form key { a b } can hold it), and the quotes of the line must
    // pair up with every brace inside them, or the enclosing block ends elsewhere.
    static bool Writable(const std::string& value);
};

class VEXO_EXPORT PruneRecord : public Proto {
public:
    using Proto::Proto;
    // The body is written back between one pair of braces. The field form
    // (prune_record: {) can carry a body whose braces or quotes do not pair up; written
    // back it would swallow the rest of the file, so it is refused.
    int Parse(const std::string& text, Data& data) override;

    // True when "{" + body + "}" is read back (GetMessageSeg) as exactly this body.
    static bool ClosesAsBody(const std::string& body);
};

class VEXO_EXPORT ValueProto : public Proto {
public:
    using Proto::Proto;
    int Init() override;
};

class VEXO_EXPORT RecordProto : public Proto {
public:
    using Proto::Proto;
    int Init() override;
};

class VEXO_EXPORT InnerProto : public Proto {
public:
    InnerProto() : Proto("InnerScaleOffsetRecord", 0) {}
    int Init() override;
};

// Appends the records of the file at path to data. The file is read under the shared
// form of the writers' lock, so a rewrite in place is never seen half done. 0; 5 when
// the path does not resolve, is not a regular file (a FIFO or device is not even read)
// or cannot be read in full; 13 or 14 from the parse (records before the failing block
// stay in data).
VEXO_EXPORT int ParseRecordFile(std::string path, InnerData& data);

// Replaces the file at path with data.Dump(): the text goes to a temporary file beside
// it that is renamed over the original only once it is complete, so a kill leaves the
// old or the new file and a failure (6) the original as it was; owner, mode and extended
// attributes (a POSIX ACL among them) are kept. Where no file can be created beside it,
// or the new one could not be given the old owner or every attribute, an existing file
// is rewritten in place (and restored on failure).
// 6 also for a path that is not a regular file.
VEXO_EXPORT int WriteToRecordFile(InnerData& data, const std::string& path);

}  // namespace vexo_tf

#endif  // VEXO_PROTO_SIMULATOR_H
