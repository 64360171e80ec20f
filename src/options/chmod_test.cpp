/*
 * Checks that --chmod texts change modes in clause order, with D and F limiting a clause to
 * directories or to files and X depending on the starting mode. It also checks that a refused text
 * adds no rule to a list that already holds one, and that a later text's rules run after an
 * earlier one's.
 */
#include "src/options/chmod.h"

#include <gtest/gtest.h>

#include "platform/sys.h"

namespace {

constexpr uint32_t DIR = sys::IFDIR;
constexpr uint32_t REG = sys::IFREG;

// Builds into a fresh list with umask 022 unless told otherwise, applies it once and frees it.
uint32_t apply(const char* text, uint32_t mode, uint32_t umask = 022) {
  chmod_rule_list list;
  EXPECT_NE(build_chmod_rules(text, &list, umask), nullptr) << text;
  uint32_t out = apply_chmod_rules(mode, &list);
  drop_chmod_rules(&list);
  return out;
}

TEST(Chmod, RulesChangeModesInOrder) {
  struct {
    const char* text;
    uint32_t mode, want;
  } cases[] = {
      {"Dg+s,ug+w,Fo-w,+X", DIR | 0755, DIR | 02775},
      {"Dg+s,ug+w,Fo-w,+X", REG | 0644, REG | 0664},  // no x: the file had none
      {"Dg+s,ug+w,Fo-w,+X", REG | 0744, REG | 0775},  // X: some class could execute
      {"go=u", REG | 0640, REG | 0666},
      {"go=u", REG | 0700, REG | 0777},
      {"644", DIR | 0755, DIR | 0644},
      {"644", REG | 04777, REG | 0644},
      {"u+x,g=rw", REG | 0600, REG | 0760},
      {"+", REG | 0640, REG | 0640},
      {"+w", REG | 0444, REG | 0644},  // umask 022: the user's bit only
      {"a+w", REG | 0444, REG | 0666},
      {"go-rwx", DIR | 0755, DIR | 0700},
      {"u+s,+t", REG | 0755, REG | 05755},
      {"g-u", REG | 0775, REG | 0705},  // removes the user's bits from the group
      {"o=", REG | 0777, REG | 0770},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.text, c.mode), c.want) << c.text << " on 0" << std::oct << c.mode;
  }
}

TEST(Chmod, InvalidTextsAddNoRule) {
  const char* bad[] = {"g+uw", "u+w-x", "DF+w", "", "u", "u+q", "g+ug", "u7", "17777", "a+r,,u+x",
                       "u+w,x"};
  chmod_rule_list list;
  // One good rule goes first, so any rule a refused text wrongly added would show up in the list.
  ASSERT_NE(build_chmod_rules("u+x", &list, 022), nullptr);
  for (const char* t : bad) EXPECT_EQ(build_chmod_rules(t, &list, 022), nullptr) << t;
  // The list still holds the one good rule only.
  EXPECT_EQ(list.head, list.tail);
  EXPECT_EQ(apply_chmod_rules(REG | 0600, &list), REG | 0700);
  drop_chmod_rules(&list);
}

TEST(Chmod, LaterTextsAppend) {
  chmod_rule_list list;
  ASSERT_NE(build_chmod_rules("u=rwx", &list, 022), nullptr);
  ASSERT_NE(build_chmod_rules("go-rwx,Fu-x", &list, 022), nullptr);
  // A file goes 0644 to 0744 (u=rwx), to 0700 (go-rwx) and to 0600 (Fu-x). A directory goes 0555
  // to 0755 and then 0700, and the F rule skips it.
  EXPECT_EQ(apply_chmod_rules(REG | 0644, &list), REG | 0600);
  EXPECT_EQ(apply_chmod_rules(DIR | 0555, &list), DIR | 0700);
  drop_chmod_rules(&list);
}

}  // namespace
