// The tree's constructors: what each one folds away, written as describe()
// prints it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "match/expr.hpp"

namespace {

using namespace sifta::match;

Expr byte(unsigned c)
{
    return Expr::of_set(ByteSet::only(c));
}

// The order of the arguments is lost in the set, so describe() prints members in byte order
// whatever the caller wrote.
Expr bytes(std::initializer_list<unsigned> members)
{
    ByteSet set;
    for (unsigned c : members) {
        set.add(c);
    }
    return Expr::of_set(set);
}

Expr anchor(Anchor which)
{
    return Expr::of_anchor(which);
}

// Matches the empty string, so it disappears from a sequence but counts as a real choice in an
// alternation.
Expr empty()
{
    return Expr::of_kind(Expr::Kind::empty);
}

// Matches nothing at all, so it sinks a whole sequence but simply drops out of an alternation.
Expr fail()
{
    return Expr::of_kind(Expr::Kind::fail);
}

// Gives the braces a concrete vector type, so that calls can nest inside the tables below.
std::vector<Expr> list(std::initializer_list<Expr> parts)
{
    return std::vector<Expr>(parts);
}

// An anchor next to a one-byte set can be decided while the tree is built, by narrowing that set
// or failing the sequence. One next to a repeat can't, since the repeat may match no bytes.
TEST(Expr, ConcatFlattensAndFoldsAnchorsIntoNeighbours)
{
    struct Row {
        const char *what;
        std::vector<Expr> parts;
        std::string tree;
    };
    // In the row with [a\n] before ^, only the newline lets a line start follow, so the set
    // shrinks to \x0a and the anchor goes. With a plain 'a' there, nothing is left of the set and
    // the whole sequence fails.
    const std::vector<Row> rows = {
        {"empty parts go", list({empty(), byte('a'), empty()}), "a"},
        {"nothing left", list({empty(), empty()}), "empty"},
        {"a fail part fails all", list({byte('a'), fail()}), "fail"},
        {"nested sequences flatten", list({byte('a'), make_concat(list({byte('b'), byte('c')}))}),
         "cat(a b c)"},
        {"^ after a byte needs a newline",
         list({bytes({'a', '\n'}), anchor(Anchor::line_start), byte('b')}), "cat(\\x0a b)"},
        {"$ before a byte needs a newline",
         list({byte('a'), anchor(Anchor::line_end), bytes({'\n', 'b'})}), "cat(a \\x0a)"},
        {"^ after a non-newline never holds",
         list({byte('a'), anchor(Anchor::line_start), byte('b')}), "fail"},
        {"\\` after a byte never holds", list({byte('a'), anchor(Anchor::text_start)}), "fail"},
        {"\\' before a byte never holds", list({anchor(Anchor::text_end), byte('a')}), "fail"},
        {"an anchor at the edge stays", list({anchor(Anchor::line_start), byte('a')}), "cat(^ a)"},
        {"repeated assertions once",
         list({anchor(Anchor::word_boundary), anchor(Anchor::line_start),
               anchor(Anchor::word_boundary), byte('a')}),
         "cat(\\b ^ a)"},
        {"anchors beside a repeat stay",
         list({make_repeat(byte('a'), true, true), anchor(Anchor::line_start), byte('b')}),
         "cat(star(a) ^ b)"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(describe(make_concat(row.parts)), row.tree) << row.what;
    }
}

TEST(Expr, AltGathersSingleBytesAndKeepsEmptyLast)
{
    struct Row {
        const char *what;
        std::vector<Expr> parts;
        std::string tree;
    };
    // The merged set takes the place of the first single byte: in the first row 'b' comes after
    // cat(c d) but joins 'a' ahead of it. Empty alternatives collapse into one at the end, even
    // when written first.
    const std::vector<Row> rows = {
        {"one-byte alternatives in one set",
         list({byte('a'), make_concat(list({byte('c'), byte('d')})), byte('b')}),
         "alt([ab] cat(c d))"},
        {"empty once, last",
         list({empty(), byte('a'), empty(), make_concat(list({byte('c'), byte('d')}))}),
         "alt(a cat(c d) empty)"},
        {"failing alternatives go", list({fail(), byte('a'), fail()}), "a"},
        {"all failing fails", list({fail(), fail()}), "fail"},
        {"nested alternatives flatten",
         list({make_alt(list({make_concat(list({byte('a'), byte('b')})), byte('x')})), byte('y')}),
         "alt(cat(a b) [xy])"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(describe(make_alt(row.parts)), row.tree) << row.what;
    }
}

TEST(Expr, RepeatMergesRunsAndIgnoresAssertions)
{
    struct Row {
        const char *what;
        Expr kid;
        // zero_ok permits no copies and many permits more than one. Both give star, zero_ok alone
        // opt, many alone plus, and neither leaves the kid as it is.
        bool zero_ok, many;
        std::string tree;
    };
    // In the first three rows the kid is already a repeat, and the two layers merge: a? repeated
    // by + may match zero or many times, hence star(a). An assertion consumes no bytes, so
    // repeating it adds nothing, and making it optional leaves a part that can always match empty.
    const std::vector<Row> rows = {
        {"?+ is *", make_repeat(byte('a'), true, false), false, true, "star(a)"},
        {"++ is +", make_repeat(byte('a'), false, true), false, true, "plus(a)"},
        {"?? is ?", make_repeat(byte('a'), true, false), true, false, "opt(a)"},
        {"neither flag is the kid", byte('a'), false, false, "a"},
        {"no copy of a failing part", fail(), true, true, "empty"},
        {"one copy of a failing part", fail(), false, true, "fail"},
        {"optional assertion", anchor(Anchor::line_start), true, false, "empty"},
        {"repeated assertion", anchor(Anchor::line_start), false, true, "^"},
        {"repeated nothing", empty(), false, true, "empty"},
        {"a sequence", make_concat(list({byte('a'), byte('b')})), false, true, "plus(cat(a b))"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(describe(make_repeat(row.kid, row.zero_ok, row.many)), row.tree) << row.what;
    }
}

TEST(Expr, DescribeNamesBytesSetsAndNodes)
{
    // Leaves 255 members, which describe() prints as the one excluded byte after a caret.
    ByteSet most = ByteSet::only('\n').complement();
    ByteSet range;
    range.add_range('0', '9');
    range.add('_');
    range.add(0xc4);
    // of_kind() takes only the kind, so the number and kids are filled in by hand. The
    // back-reference carries the same number as its group.
    Expr group = Expr::of_kind(Expr::Kind::group);
    group.number = 2;
    group.kids.push_back(byte(' '));
    Expr backref = Expr::of_kind(Expr::Kind::backref);
    backref.number = 2;
    EXPECT_EQ(describe(Expr::of_set(most)), "[^\\x0a]");
    // With no byte excluded, nothing follows the caret.
    EXPECT_EQ(describe(Expr::of_set(ByteSet::every())), "[^]");
    EXPECT_EQ(describe(Expr::of_set(range)), "[0-9_\\xc4]");
    // Characters with a meaning inside brackets are printed in hex, so they can't be mistaken for
    // the notation itself. They come out in byte order, not in the order given.
    EXPECT_EQ(describe(bytes({'(', ']', '\\', '-'})), "[\\x28\\x2d\\x5c\\x5d]");
    // A set with no members can match no byte, so it reads the same as fail.
    EXPECT_EQ(describe(Expr::of_set(ByteSet())), "fail");
    EXPECT_EQ(describe(make_concat(list({group, backref}))), "cat(group2(\\x20) \\2)");
    EXPECT_EQ(describe(anchor(Anchor::text_start)), "\\`");
    EXPECT_EQ(describe(anchor(Anchor::word_end)), "\\>");
    EXPECT_EQ(describe(any_string()), "star([^])");
    // Every node counts, inner ones included: the cat, 'a', the star and 'b' make 4.
    EXPECT_EQ(size_of(make_concat(list({byte('a'), make_repeat(byte('b'), true, true)}))), 4u);
}

} // namespace
