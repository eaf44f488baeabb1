/*
 * Turns the text of a record file into a tree of Data nodes and writes such a tree back as text. A
 * parallel tree of Proto schema nodes drives the parse: each schema node owns, per child name, a
 * child schema and a scratch Data node. Proto::Parse splits its text into name and body segments,
 * clears the named scratch node, lets the child schema fill it, and then has the target node copy
 * it in through AddData. Dump walks the Data tree, indenting two spaces per level. ParseRecordFile
 * and WriteToRecordFile wrap this around the reading and replacing of the file.
 */
#include "proto_simulator.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "record_io.h"
#include "record_text.h"

namespace vexo_tf {

namespace {

// Nine significant digits: the shortest %g text that gives every float back. A stream,
// not printf, so that the C library's numeric locale cannot put a decimal comma in the
// file; one per thread, as building a stream costs more than the number.
std::string FloatText(float value)
{
    // The stream is reused across calls on one thread, so the next two lines reset it first.
    thread_local std::ostringstream out;
    // Empties the buffer and clears error flags left by the previous call, so no earlier number
    // leaks into this one.
    out.str(std::string());
    out.clear();
    // With the default float format this is %g with nine digits: 0.05f, stored as
    // 0.0500000007450580596923828125, comes out as "0.0500000007" and reads back as the same
    // float.
    out.precision(9);
    out << value;
    return out.str();
}

// Stream extraction on purpose: garbage reads 0, an out-of-range number the type's
// limit, and "-1" for an unsigned 64-bit field wraps to 2^64 - 1.
template <typename T>
T ExtractNumber(const std::string& text)
{
    // One stream per thread: building a stream (and its locale) costs more than the read.
    thread_local std::istringstream in;
    // str() does not reset the eof flag set by the previous extraction, and the read below would
    // fail at once without this.
    in.clear();
    in.str(text);
    T value = T();
    in >> value;
    return value;
}

// A leaf of one scalar: its typed AddData stores the value, its AddData(name, node)
// replaces it with the value of a node of the same class.
template <typename Leaf, typename V>
void SetLeaf(Leaf& leaf, const V& value)
{
    // Dump writes a leaf only when HasValue is true, so the flag is what makes the stored value
    // appear in the file.
    leaf.value = value;
    leaf.hasValue = true;
}

template <typename Leaf>
int ReplaceLeaf(Leaf& leaf, Data* node)
{
    // The node must be of the same class as the leaf: an IntData handed to a FloatData fails and
    // leaves the leaf unchanged.
    auto* source = dynamic_cast<Leaf*>(node);
    if (source == nullptr) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    SetLeaf(leaf, source->value);
    return util::SUCCESS;
}

// The nine fields of a value block in the order they are written, each with the class of
// its schema node (P) and of its value node (D): the one list that ValueData and
// ValueProto are built from. visit(Kinds<P, D>(), name, type) returns false to stop.
template <typename P, typename D>
struct Kinds {
    using SchemaNode = P;
    using ValueNode = D;
};

template <typename Visit>
bool ForEachValueField(Visit&& visit)
{
    // The && chain stops at the first visit that returns false, so the fields after it are never
    // visited. This order is also the order in which Init appends the fields, and so the order in
    // which Dump writes them.
    return visit(Kinds<FloatProto, FloatData>(), "scale_d", FIELD_TYPE_FLOAT) &&
        visit(Kinds<IntProto, IntData>(), "offset_d", FIELD_TYPE_INT) &&
        visit(Kinds<FloatProto, FloatListData>(), "scale_w", FIELD_TYPE_REPEATED_FLOAT) &&
        visit(Kinds<IntProto, IntListData>(), "offset_w", FIELD_TYPE_REPEATED_INT) &&
        visit(Kinds<UnsignedIntProto, UnsignedIntListData>(), "shift_bit", FIELD_TYPE_REPEATED_UINT64) &&
        visit(Kinds<IntProto, IntListData>(), "cluster", FIELD_TYPE_REPEATED_INT) &&
        visit(Kinds<BoolProto, BoolData>(), "skip_fusion", FIELD_TYPE_BOOL) &&
        visit(Kinds<StringProto, StringData>(), "dst_type", FIELD_TYPE_STRING) &&
        visit(Kinds<FloatProto, FloatListData>(), "tensor_balance_factor", FIELD_TYPE_REPEATED_FLOAT);
}

// The numeric leaves of the schema read one number from the field's value text.
template <typename T>
int ParseNumber(const std::string& name, const std::string& text, Data& data)
{
    // Always succeeds, whatever the text holds: a value the stream cannot read is stored as the
    // extracted default.
    T value = ExtractNumber<T>(text);
    data.AddData(name, value);
    return util::SUCCESS;
}

}  // namespace

// ---- Data

Data::~Data() = default;

int Data::Init()
{
    // Stops at the first child that fails, so the children after it are left uninitialised.
    for (Child& child : children) {
        int ret = child.second->Init();
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
    return util::SUCCESS;
}

// These base versions ignore their input, so a typed AddData sent to a node class that does not
// override it stores nothing. The node form also reports success without copying anything.
int Data::Copy(Data& /* source */) { return util::SUCCESS; }
void Data::AddData(std::string /* name */, float& /* value */) {}
void Data::AddData(std::string /* name */, int& /* value */) {}
void Data::AddData(std::string /* name */, unsigned long& /* value */) {}
void Data::AddData(std::string /* name */, std::string& /* value */) {}
void Data::AddData(std::string /* name */, bool& /* value */) {}
int Data::AddData(std::string /* name */, Data* /* node */) { return util::SUCCESS; }

void Data::ClearData()
{
    // Recurses into every child, so clearing a scratch node before a parse leaves nothing of the
    // previous parse marked as present.
    hasValue = false;
    for (Child& child : children) {
        child.second->ClearData();
    }
}

std::string Data::Dump()
{
    // Only message nodes with at least one value somewhere below them are written. A block whose
    // leaves are all unset therefore disappears from the file, braces included.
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

bool Data::HasValue() const
{
    // True when any descendant holds a value, even when this node's own flag is false.
    for (const Child& child : children) {
        if (child.second->HasValue()) {
            return true;
        }
    }
    return hasValue;
}

bool Data::IsMessage(FieldType fieldType)
{
    return fieldType == FIELD_TYPE_MESSAGE || fieldType == FIELD_TYPE_SINGLE_MESSAGE ||
        fieldType == FIELD_TYPE_REPEATED_MESSAGE;
}

// Level 2 gives four spaces.
std::string Data::GenSpace() const { return std::string(2 * level, ' '); }

Data* Data::GetChild(const std::string& childName) const
{
    // This is a linear search, so the first child with the name wins when names repeat.
    for (const Child& child : children) {
        if (child.first == childName) {
            return child.second.get();
        }
    }
    return nullptr;
}

Data::Child* Data::GetChildPair(const std::string& childName)
{
    for (Child& child : children) {
        if (child.first == childName) {
            return &child;
        }
    }
    return nullptr;
}

// For example, level 2, name scale_d and text "0.5" give "    scale_d: 0.5\n".
std::string Data::FieldLine(const std::string& text) const { return GenSpace() + name + ": " + text + "\n"; }

// ---- Scalar leaves

void BoolData::AddData(std::string /* name */, bool& data) { SetLeaf(*this, data); }
int BoolData::AddData(std::string /* name */, Data* node) { return ReplaceLeaf(*this, node); }
// Writes the only spelling that BoolProto::Parse reads back as true.
std::string BoolData::Dump() { return HasValue() ? FieldLine(value ? "true" : "false") : ""; }

void FloatData::AddData(std::string /* name */, float& data) { SetLeaf(*this, data); }
int FloatData::AddData(std::string /* name */, Data* node) { return ReplaceLeaf(*this, node); }
std::string FloatData::Dump() { return HasValue() ? FieldLine(FloatText(value)) : ""; }

void IntData::AddData(std::string /* name */, int& data) { SetLeaf(*this, data); }
int IntData::AddData(std::string /* name */, Data* node) { return ReplaceLeaf(*this, node); }
std::string IntData::Dump() { return HasValue() ? FieldLine(std::to_string(value)) : ""; }

// The string goes to text, not to a value member; Dump tests text, not the flag.
void StringData::AddData(std::string /* name */, std::string& data)
{
    text = data;
    hasValue = true;
}

int StringData::AddData(std::string /* name */, Data* node)
{
    auto* source = dynamic_cast<StringData*>(node);
    if (source == nullptr) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    text = source->text;
    hasValue = true;
    return util::SUCCESS;
}

void StringData::ClearData()
{
    hasValue = false;
    // The text is emptied as well, because Dump looks only at text. Without this, a scratch key
    // cleared between records would still write the previous record's key.
    text.clear();
}

// An empty string is never written, and the value is wrapped in double quotes. StringProto::Parse
// strips these again.
std::string StringData::Dump() { return text.empty() ? "" : FieldLine("\"" + text + "\""); }
std::string StringData::GetData() const { return text; }
void StringData::SetData(std::string data) { AddData(name, data); }

// Writes one "name: value" line per element, the repeated-field form. For example, values {0.5,
// 0.25} at level 2 give two lines, both named by this node.
std::string FloatListData::Dump()
{
    std::string text;
    if (HasValue()) {
        for (float value : values) {
            text += FieldLine(FloatText(value));
        }
    }
    return text;
}

// ---- ValueData

int ValueData::Init()
{
    // Replaces any existing children with the nine value fields, one level deeper than this node.
    const uint64_t childLevel = level + 1;
    // The old children are moved aside. On failure they are swapped back and the partial new set
    // is dropped. On success they are destroyed when made goes out of scope.
    std::vector<Child> made;
    made.swap(children);
    const bool ok = ForEachValueField([&](auto kinds, const char* field, FieldType fieldType) {
        using Node = typename decltype(kinds)::ValueNode;
        return this->template AppendChild<Node>(field, field, fieldType, childLevel);
    });
    if (!ok) {
        children.swap(made);  // drop what this call created
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // Initialises the new fields only after all nine have been created.
    return Data::Init();
}

int ValueData::Copy(Data& source)
{
    // Nine is the number of fields ForEachValueField visits, so the appends below do not
    // reallocate.
    children.reserve(children.size() + 9);
    std::size_t i = 0;
    // Deep-copies every schema field of the source, by type, through CopyField. A field the source
    // lacks, or one of an uncopyable type, ends the walk with failure; the fields appended so far
    // stay.
    const bool ok = ForEachValueField([&](auto, const char* field, FieldType) {
        // Fields made by Init sit in schema order; look further only when they do not.
        Data* node = i < source.children.size() && source.children[i].first == field
            ? source.children[i].second.get()
            : source.GetChild(field);
        ++i;
        Data* copy = node == nullptr ? nullptr : CopyField(*node);
        if (copy == nullptr) {
            return false;
        }
        children.emplace_back(field, std::unique_ptr<Data>(copy));
        return true;
    });
    if (!ok) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // Marked present even when every copied leaf is unset; Dump still decides by the leaves.
    hasValue = true;
    return util::SUCCESS;
}

int ValueData::AddData(std::string fieldName, Data* node)
{
    // Fails for a null node or for a name that is not one of the fields made by Init.
    Data* field = GetChild(fieldName);
    if (node == nullptr || field == nullptr) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    // The field takes the node's value through its own AddData. The record is marked present only
    // when that succeeds.
    int ret = field->AddData(fieldName, node);
    if (ret != util::SUCCESS) {
        return ret;
    }
    hasValue = true;
    return util::SUCCESS;
}

// None of these setters reports failure: when Init has not made the named child, Set and Clear do
// nothing.
void ValueData::SetScaleD(float value) const { Set("scale_d", value); }
void ValueData::SetOffsetD(int value) const { Set("offset_d", value); }
void ValueData::SetDstType(std::string value) const { Set("dst_type", value); }
void ValueData::ClearScaleW() const { Clear("scale_w"); }
void ValueData::AddScaleW(float value) const { Set("scale_w", value); }
void ValueData::ClearOffsetW() const { Clear("offset_w"); }
void ValueData::AddOffsetW(int value) const { Set("offset_w", value); }
void ValueData::ClearCluster() const { Clear("cluster"); }
void ValueData::AddCluster(int value) const { Set("cluster", value); }
void ValueData::ClearShiftBit() const { Clear("shift_bit"); }
void ValueData::AddShiftBit(unsigned long value) const { Set("shift_bit", value); }
void ValueData::ClearTensorBalanceFactor() const { Clear("tensor_balance_factor"); }
void ValueData::AddTensorBalanceFactor(float value) const { Set("tensor_balance_factor", value); }

template <typename T>
void ValueData::Set(const char* field, T value) const
{
    Data* node = GetChild(field);
    if (node != nullptr) {
        // Overload resolution picks the field's typed AddData from T: float, int, unsigned long or
        // std::string. A field class that does not override that overload falls back to Data's
        // no-op and stores nothing.
        node->AddData(field, value);
    }
}

void ValueData::Clear(const char* field) const
{
    Data* node = GetChild(field);
    if (node != nullptr) {
        node->ClearData();
    }
}

template <typename T>
Data* ValueData::CopyAs(Data& node)
{
    auto* typed = dynamic_cast<T*>(&node);
    // Gives nullptr both when the node is not of class T and when allocation fails.
    return typed == nullptr ? nullptr : new (std::nothrow) T(*typed);
}

Data* ValueData::CopyField(Data& node)
{
    // The type chosen at Init decides the class. Message types and any other type give nullptr,
    // which makes Copy fail.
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

// ---- RecordData

int RecordData::Init()
{
    // Builds a key (string) and a value (single message) one level below the record. On failure
    // the previous children are restored, as in ValueData::Init.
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

int RecordData::Copy(Data& source)
{
    // The source must hold both children with these classes, or nothing is copied.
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
    // Copy fills the new ValueData's fields with copies of the source's fields, one per schema
    // field.
    int ret = valueCopy->Copy(*value);
    if (ret != util::SUCCESS) {
        return ret;
    }
    // The copies are appended, so the record gets its key and value only through this call. The
    // previous children stay in front of them.
    children.reserve(children.size() + 2);
    children.emplace_back("key", std::move(keyCopy));
    children.emplace_back("value", std::move(valueCopy));
    hasValue = true;
    return util::SUCCESS;
}

int RecordData::AddData(std::string childName, Data* node)
{
    // Only an existing child can be replaced, so this needs Init first. Any name other than key or
    // value fails.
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
            // When the field copy fails, the new node is freed and the slot keeps its old child.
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
    // The old child is destroyed here. The slot keeps its name.
    slot->second = std::move(copy);
    hasValue = true;
    return util::SUCCESS;
}

bool RecordData::HasKey() const
{
    Data* key = GetChild("key");
    // False both when there is no key child and when the key holds no value.
    return key != nullptr && key->HasValue();
}

std::string RecordData::Key() const
{
    auto* key = dynamic_cast<StringData*>(GetChild("key"));
    // Gives an empty string when the record has no key child.
    return key == nullptr ? std::string() : key->GetData();
}

void RecordData::SetKey(std::string text) const
{
    auto* key = dynamic_cast<StringData*>(GetChild("key"));
    if (key != nullptr) {
        key->SetData(std::move(text));
    }
}

// Gives nullptr when there is no value child or it is of another class.
ValueData* RecordData::Value() const { return dynamic_cast<ValueData*>(GetChild("value")); }

// ---- RecordDataPrune

int RecordDataPrune::Init()
{
    // A prune block keeps its body as raw text, never as fields.
    raw.clear();
    return Data::Init();
}

int RecordDataPrune::Copy(Data& source)
{
    auto* prune = dynamic_cast<RecordDataPrune*>(&source);
    if (prune == nullptr) {
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    raw = prune->raw;
    hasValue = true;
    return util::SUCCESS;
}

void RecordDataPrune::AddData(std::string /* name */, std::string& text) { raw = text; }
// The stored body goes back between braces, unchanged and at column zero whatever the level. A raw
// of " a: 1 " dumps as "prune_record { a: 1 }".
std::string RecordDataPrune::Dump() { return "prune_record {" + raw + "}\n"; }

// ---- InnerData

int InnerData::AddData(std::string childName, Data* node)
{
    // Each accepted node is deep-copied into its list, so the caller's scratch node can be cleared
    // and reused. An unknown name prints a line and gives UNKNOWN_FIELD.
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

void InnerData::ClearData()
{
    // Frees every record and prune block, so pointers from GetRecord or AddRecord no longer point
    // at anything.
    records.clear();
    pruneRecords.clear();
    hasValue = false;
}

std::string InnerData::Dump()
{
    std::string text;
    // Records come first, then prune blocks. A file that had a prune block ahead of its records is
    // written back with the block moved after them.
    for (auto& record : records) {
        text += record->Dump();
    }
    for (auto& prune : pruneRecords) {
        text += prune->Dump();
    }
    return text;
}

uint64_t InnerData::RecordSize() const { return records.size(); }

RecordData* InnerData::GetRecord(uint64_t index) const
{
    // An index past the end gives nullptr.
    return index < records.size() ? records[index].get() : nullptr;
}

RecordData* InnerData::AddRecord()
{
    // The record's key and value are created by Init. When allocation or Init fails, nothing is
    // added and nullptr is returned. The pointer returned stays valid as more records are added,
    // since each record is a separate heap object.
    std::unique_ptr<RecordData> record(new (std::nothrow) RecordData("record", FIELD_TYPE_REPEATED_MESSAGE, 0));
    if (record == nullptr || record->Init() != util::SUCCESS) {
        return nullptr;
    }
    records.push_back(std::move(record));
    hasValue = true;
    return records.back().get();
}

template <typename T>
int InnerData::Append(std::vector<std::unique_ptr<T>>& list, Data* node)
{
    // The node must be of the list's class. When the copy or its Copy fails, the list is left
    // unchanged.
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

// ---- Proto

int Proto::Init()
{
    for (auto& child : children) {
        // Each child's schema node is initialised, then its scratch Data node. The first failure
        // stops the loop.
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

Proto::~Proto() = default;

// Reads segments until the text runs out. Each segment's name must be a child of this schema; its
// body is parsed into that child's scratch node and then copied into data. The first error returns
// at once and leaves data holding what was added before it.
int Proto::Parse(const std::string& text, Data& data)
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
        // One scratch node serves every occurrence of a name. Without this clear, a second record
        // lacking dst_type would inherit the first record's value.
        scratch->ClearData();
        ret = proto->Parse(body, *scratch);
        if (ret != util::SUCCESS) {
            return ret;
        }
        // The target copies the scratch node; the scratch node itself stays with the schema.
        ret = data.AddData(childName, scratch);
        if (ret != util::SUCCESS) {
            return ret;
        }
    }
}

bool Proto::IsMessage(const std::string& text, std::size_t position)
{
    // A segment is a block when the first non-white character after its name is '{'.
    while (position < text.size() && IsWhiteSpace(text[position])) {
        ++position;
    }
    return position < text.size() && text[position] == '{';
}

// Counts braces outside double quotes. The body is the text between the first '{' and the '}' that
// balances it, and position moves past that '}'. For " { a { b: 1 } }", opened reaches 2 and the
// second '}' makes closed 2, so the body is " a { b: 1 } ". Unbalanced text gives false.
bool Proto::GetMessageSeg(const std::string& text, std::size_t start, std::string& body, std::size_t& position)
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

// The value runs from the first non-white character after the next ':' up to the next white space.
// It must be followed by white space: "scale_d: 0.5" at the very end of the text fails, while
// "scale_d: 0.5\n" passes. Dump ends every field line with a newline, so its own output passes.
bool Proto::GetFieldSeg(const std::string& text, std::size_t start, std::string& body, std::size_t& position)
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

// found stays false when only white space is left, which ends Parse with success. A name that runs
// to the end of the text, or a segment whose value or block is incomplete, gives UNKNOWN_FIELD.
int Proto::GetSegmentation(const std::string& text, std::string& elementName, std::string& body,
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

void Proto::AddChild(const std::string& childName, Proto* proto, Data* scratch)
{
    // Takes ownership of both pointers. A name already present has its old pair freed and
    // replaced.
    children[childName] = Slot(std::unique_ptr<Proto>(proto), std::unique_ptr<Data>(scratch));
}

bool Proto::HasChild(const std::string& childName) const { return children.count(childName) != 0; }

Proto* Proto::GetProto(const std::string& childName) const
{
    auto it = children.find(childName);
    return it == children.end() ? nullptr : it->second.first.get();
}

Data* Proto::GetData(const std::string& childName) const
{
    auto it = children.find(childName);
    return it == children.end() ? nullptr : it->second.second.get();
}

// ---- Leaf schema nodes

int BoolProto::Parse(const std::string& text, Data& data)
{
    // Any text other than exactly "true" reads as false, "True" and "1" included.
    bool value = text == "true";
    data.AddData(name, value);
    return util::SUCCESS;
}

int FloatProto::Parse(const std::string& text, Data& data) { return ParseNumber<float>(name, text, data); }
int IntProto::Parse(const std::string& text, Data& data) { return ParseNumber<int>(name, text, data); }

int UnsignedIntProto::Parse(const std::string& text, Data& data)
{
    return ParseNumber<unsigned long>(name, text, data);
}

// Keeps what lies between the first and last double quote, so "\"conv1\"" gives conv1. A single
// quote keeps everything after it; no quote keeps the whole text.
int StringProto::Parse(const std::string& text, Data& data)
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
    // An empty string is not stored, so the field stays as cleared before the parse.
    if (!value.empty()) {
        data.AddData(name, value);
    }
    return util::SUCCESS;
}

bool StringProto::Writable(const std::string& value)
{
    // The value is written back between quotes, and GetMessageSeg counts quotes when it balances
    // braces. A brace that would fall outside a quoted stretch, or an odd number of quotes, would
    // change the nesting when the file is read again. White space would end the value in
    // GetFieldSeg.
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

int PruneRecord::Parse(const std::string& text, Data& data)
{
    // The raw body is written back as "prune_record {" + raw + "}", so it must read again as a
    // single balanced block.
    if (!ClosesAsBody(text)) {
        return util::UNKNOWN_FIELD;
    }
    std::string body = text;
    data.AddData(name, body);
    return util::SUCCESS;
}

bool PruneRecord::ClosesAsBody(const std::string& body)
{
    bool inQuotes = false;
    // Depth starts at one for the opening brace that the body follows. A '}' outside quotes that
    // brings it to zero would close the block early, so the body is rejected.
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

// ---- Message schema nodes

int ValueProto::Init()
{
    // One schema node and one scratch node per value field, in ForEachValueField order and one
    // level down. Any failure drops them all.
    const uint64_t childLevel = level + 1;
    const bool ok = ForEachValueField([&](auto kinds, const char* field, FieldType fieldType) {
        using Kind = decltype(kinds);
        return this->template AddPair<typename Kind::SchemaNode, typename Kind::ValueNode>(field, fieldType,
            childLevel);
    });
    if (!ok) {
        children.clear();
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return Proto::Init();
}

int RecordProto::Init()
{
    const uint64_t childLevel = level + 1;
    // A record is a key string and a value block, one level below the record.
    bool ok = AddPair<StringProto, StringData>("key", FIELD_TYPE_STRING, childLevel) &&
        AddPair<ValueProto, ValueData>("value", FIELD_TYPE_SINGLE_MESSAGE, childLevel);
    if (!ok) {
        children.clear();
        return util::NO_DATA_OR_ALLOC_FAILED;
    }
    return Proto::Init();
}

// The root schema: a file is a sequence of record and prune_record blocks, and any other name at
// the top makes Parse return UNKNOWN_FIELD.
int InnerProto::Init()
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

// ---- Files

int ParseRecordText(const std::string& text, InnerData& data)
{
    // A new schema per call, whose scratch nodes live only for this parse.
    InnerProto proto;
    const int ret = proto.Init();
    // data is not cleared first: parsed records are appended behind any it already holds.
    return ret != util::SUCCESS ? ret : proto.Parse(text, data);
}

int ParseRecordFile(std::string path, InnerData& data)
{
    // The buffer has PATH_MAX + 1 bytes for realpath. A path that does not resolve, such as a
    // missing file, gives PATH_NOT_RESOLVED.
    std::vector<char> resolved(PATH_MAX + 1, '\0');
    if (realpath(path.c_str(), resolved.data()) == nullptr) {
        return util::PATH_NOT_RESOLVED;
    }
    // A file that is there but cannot be read in full is not an empty file: reading it as
    // one would make the next write drop every record it holds. A lock that fails is
    // reported; the file is then as unreadable as one that cannot be opened.
    std::string text;
    if (util::ReadRecordFile(__func__, resolved.data(), text) != 0) {
        return util::PATH_NOT_RESOLVED;
    }
    return ParseRecordText(text, data);
}

int WriteToRecordFile(InnerData& data, const std::string& path)
{
    // The whole tree is written as text before the file is touched.
    const std::string text = data.Dump();

    // Replace the file a symbolic link points to, not the link.
    std::string target = path;
    std::vector<char> resolved(PATH_MAX + 1, '\0');
    // When the path does not resolve, it is used as given.
    if (realpath(path.c_str(), resolved.data()) != nullptr) {
        target = resolved.data();
    }
    return util::ReplaceRecordFile(target, text) ? util::SUCCESS : util::OPEN_FOR_WRITE_FAILED;
}

}  // namespace vexo_tf
