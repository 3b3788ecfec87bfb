// Free-form (list-directed) input.
#include <gtest/gtest.h>

#include "listread.h"

namespace {

// The expected values double as a record of what was left alone: -7, -1 and "keep" are the
// starting values of the targets.
TEST(FreeFormRead, SeparatorsNullValuesRepeatsAndSlash) {
    struct Case {
        const char* rec;
        ReadStatus st;
        int i;
        double x, y;
        std::string s;
    };
    const Case cases[] = {
        {"5 1.5 2.5 abc", ReadStatus::Ok, 5, 1.5, 2.5, "abc"},
        {"5,1.5,2.5,abc", ReadStatus::Ok, 5, 1.5, 2.5, "abc"},
        {"5\t1.5 , 2.5 ,'a b'", ReadStatus::Ok, 5, 1.5, 2.5, "a b"},
        {"5,,2.5,x", ReadStatus::Ok, 5, -1, 2.5, "x"},          // empty value keeps the item
        {"5 2*3.0 q", ReadStatus::Ok, 5, 3.0, 3.0, "q"},        // repeat count
        {"5 2* q", ReadStatus::Ok, 5, -1, -1, "q"},             // r* gives empty values
        {"5 1.0 /", ReadStatus::Ok, 5, 1.0, -1, "keep"},        // slash ends the list
        {"5 1d2 1.0e-3 'it''s'", ReadStatus::Ok, 5, 100, 1e-3, "it's"},
        {"5 .5 7. \"dq\"", ReadStatus::Ok, 5, 0.5, 7.0, "dq"},
        {"5 1.5", ReadStatus::End, 5, 1.5, -1, "keep"},         // too few values
        {"12.0 1 2 x", ReadStatus::Error, -7, -1, -1, "keep"},  // integer with a decimal point
        {"1e3 1 2 x", ReadStatus::Error, -7, -1, -1, "keep"},   // integer with an exponent
        {"5 abc 2 x", ReadStatus::Error, 5, -1, -1, "keep"},    // text for a number
    };
    for (const Case& c : cases) {
        // Set afresh for each row, so an item without a value shows its start value: "5,,2.5,x"
        // leaves x at -1. Items stored before an error stay stored, as the 5 of "5 abc 2 x" does.
        int i = -7;
        double x = -1, y = -1;
        std::string s = "keep";
        ReadStatus st = listread_str(c.rec, {i, x, y, s});
        EXPECT_EQ(st, c.st) << c.rec;
        EXPECT_EQ(i, c.i) << c.rec;
        EXPECT_EQ(x, c.x) << c.rec;
        EXPECT_EQ(y, c.y) << c.rec;
        EXPECT_EQ(s, c.s) << c.rec;
    }
}

TEST(FreeFormRead, LogicalsReadTOrF) {
    // Each variable starts at the opposite of its expected result, so a skipped assignment fails
    // the test.
    bool a = false, b = true, c = false;
    EXPECT_EQ(listread_str("T .false. true", {a, b, c}), ReadStatus::Ok);
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
    EXPECT_EQ(listread_str("X", {a}), ReadStatus::Error);
}

TEST(FreeFormRead, ContinuesOnNextLinesAndDropsRestOfLastLine) {
    std::vector<std::string> lines = {"1 2", "", "3 4 5", "6"};
    std::size_t k = 0;
    // The position k is captured by reference and carries over from one listread call to the next,
    // like the position in an open file.
    LineFn next = [&](std::string& l) {
        if (k >= lines.size()) return LineStatus::End;
        l = lines[k++];
        return LineStatus::Ok;
    };
    int a = 0, b = 0, c = 0;
    // Takes 1 and 2 from the first line, passes over the blank one and finds 3 on the third.
    EXPECT_EQ(listread(next, {a, b, c}), ReadStatus::Ok);
    EXPECT_EQ(c, 3);
    int d = 0;
    EXPECT_EQ(listread(next, {d}), ReadStatus::Ok);  // 4 and 5 were discarded
    EXPECT_EQ(d, 6);
    EXPECT_EQ(listread(next, {d}), ReadStatus::End);
}

TEST(FreeFormRead, ReadFailureOfTheSourceIsNotEndOfFile) {
    // Fails on the first request, before any value is read; the caller must be able to tell this
    // from running out of lines.
    LineFn bad = [](std::string&) { return LineStatus::Error; };
    int a = 0;
    EXPECT_EQ(listread(bad, {a}), ReadStatus::Error);
}

}  // namespace
