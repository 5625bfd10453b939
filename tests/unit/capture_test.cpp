// Filter texts and the link-layer table.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode.hpp"
#include "input/capture.hpp"

namespace {

// The words are taken by value because the list needs writable char pointers. They point into
// these strings, which stay alive until the function returns.
std::string joined(std::vector<std::string> words)
{
    std::vector<char *> list;
    for (std::string &word : words) {
        list.push_back(word.data());
    }
    // The list carries no length, so a null pointer marks its end.
    list.push_back(nullptr);
    std::unique_ptr<char, decltype(&std::free)> text(join_filter_words(list.data()), &std::free);
    return text ? std::string(text.get()) : std::string("(null)");
}

TEST(JoinFilterWords, WrapsTheWordsEachFollowedByOneBlank)
{
    EXPECT_EQ(joined({}), "(null)");
    EXPECT_EQ(joined({"port", "80"}), "ip and ( port 80 )");
    EXPECT_EQ(joined({"and", "port", "80"}), "ip and ( and port 80 )");
    EXPECT_EQ(joined({"tcp", "and", "port", "80"}), "ip and ( tcp and port 80 )");
    EXPECT_EQ(joined({"port", "", "80"}), "ip and ( port  80 )");
    // One empty word still gets its blank, giving two blanks between the brackets, whereas an
    // empty list gives null.
    EXPECT_EQ(joined({""}), "ip and (  )");
    EXPECT_EQ(joined({"host 10.0.0.1"}), "ip and ( host 10.0.0.1 )");
}

TEST(LinkLayer, HeaderLengthForEachDataLinkType)
{
    // An empty optional means no known length, which differs from type 12's known length of 0. The
    // last row is the smallest int, written as a subtraction because 2147483648 doesn't fit an
    // int.
    const std::vector<std::pair<int, std::optional<std::int32_t>>> rows = {
        {0, 4},  {1, 14},  {2, {}},   {3, {}},   {4, {}},  {5, {}},
        {6, 14}, {7, {}},  {8, 16},   {9, 4},    {10, 21}, {11, {}},
        {12, 0}, {13, {}}, {101, {}}, {113, {}}, {-1, {}}, {-2147483647 - 1, {}},
    };
    for (const auto &[type, length] : rows) {
        EXPECT_EQ(link_header_length_for(type), length) << "data-link type " << type;
    }
}

} // namespace
