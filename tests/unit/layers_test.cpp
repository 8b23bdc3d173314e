// The engine below binding works without any interpreter: ctest runs each
// case in a process of its own, and these never create one nor load the
// package, so any use of the interpreter or of Tcl's thread data below
// binding would crash or fail them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/meta.h"
#include "engine/ops/sort.h"
#include "engine/storage/mapped.h"
#include "engine/storage/serialize.h"

using namespace tavrel;

namespace {

View* Ints(const char* name, const std::vector<int32_t>& values) {
    int32_t* ints;
    Sequence* s = NewIntVector(int(values.size()), &ints);
    for (size_t i = 0; i < values.size(); ++i) ints[i] = values[i];
    View* v = NewView(ColumnMeta(name));
    SetViewColumn(v, 0, {s, -1});
    return v;
}

void* Grow(void* target, int64_t total) {
    auto* out = static_cast<std::vector<uint8_t>*>(target);
    out->reserve(size_t(total));
    return out;
}

void* Append(void* target, const uint8_t* block, size_t len) {
    static_cast<std::vector<uint8_t>*>(target)->insert(static_cast<std::vector<uint8_t>*>(target)->end(),
                                                        block, block + len);
    return target;
}

std::vector<int32_t> Column0(View* v) {
    std::vector<int32_t> out;
    for (int r = 0; r < ViewSize(v); ++r) {
        Item item;
        EXPECT_EQ(GetViewItem(v, r, 0, &item), ItemType::Int);
        out.push_back(item.i);
    }
    return out;
}

}  // namespace

TEST(EngineWithoutInterpreter, SortSaveToMemoryAndReadBack) {
    PoolScope scope;
    View* v = Ints("n", {30, -1, 7, 7, 2});
    Column map = SortMap(v);
    ASSERT_TRUE(map.seq);
    std::vector<int32_t> order;
    for (int r = 0; r < map.seq->count; ++r) order.push_back(IntVectorData(map.seq)[r]);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 4, 2, 3, 0}));

    std::vector<uint8_t> bytes;
    std::string message = "left over";
    int64_t total = SerializeWith(v, nullptr, &bytes, Grow, Append, false, &message);
    ASSERT_EQ(total, int64_t(bytes.size()));
    EXPECT_EQ(message, "");
    View* back = OpenColumnFile(MapRegion(bytes.data(), bytes.size(), nullptr, nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(Column0(back), (std::vector<int32_t>{30, -1, 7, 7, 2}));
    Item item;
    EXPECT_EQ(GetViewItem(back, 5, 0, &item), ItemType::Error);
    EXPECT_STREQ(ErrorMessage(item.e), "row index out of range");
}

TEST(EngineWithoutInterpreter, SerializerFailuresComeBackAsMessages) {
    PoolScope scope;
    std::vector<uint8_t> bytes;
    std::string message;
    EXPECT_EQ(SerializeWith(Ints("a,b", {1}), nullptr, &bytes, Grow, Append, false, &message), -1);
    EXPECT_EQ(message, "cannot store column name \"a,b\"");
    EXPECT_TRUE(bytes.empty());
    // Damaged bytes give no view and no message.
    const uint8_t junk[24] = {'J', 'L', 0x1A, 0, 0, 0, 0, 24};
    EXPECT_EQ(OpenColumnFile(MapRegion(junk, sizeof junk, nullptr, nullptr)), nullptr);
}
