/*
 * Checks how a component maps a dependency alias to its target through FindDep, on short and long
 * lists, before and after IndexDeps. Matching is exact and byte by byte, the earliest entry with
 * an alias wins, and entries appended after IndexDeps must be found just like the indexed ones.
 */
#include "compiler/component.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle {
namespace {

// Appends one dependency per (alias, component) pair, in order.
void AddDeps(TComponent& component, std::initializer_list<std::pair<const char*, TComponent*>> deps) {
  for (const auto& [alias, target] : deps) component.Deps.push_back({alias, target});
}

// Short lists are scanned, longer ones hashed once indexed: both ways alike.
TEST(FindDep, FindsTheFirstEntryWithExactlyThatAlias) {
  // Each pass runs once with only the three Card entries and once with kScannedDeps fillers added.
  // The second list then holds three more entries than kScannedDeps, so it lands on the hashed
  // side.
  for (const size_t fillers : {size_t{0}, TComponent::kScannedDeps}) {
    SCOPED_TRACE(fillers);
    TComponent card, cardUpper, second, filler, home;
    // Two entries share the alias Card, and the earlier one must be returned. CARD must not be
    // matched by folding case.
    AddDeps(home, {{"Card", &card}, {"CARD", &cardUpper}, {"Card", &second}});
    for (size_t i = 0; i < fillers; ++i) home.Deps.push_back({"F" + std::to_string(i), &filler});
    home.IndexDeps();
    EXPECT_EQ(&card, home.FindDep("Card"));
    EXPECT_EQ(&cardUpper, home.FindDep("CARD"));
    EXPECT_EQ(nullptr, home.FindDep("card"));
    EXPECT_EQ(nullptr, home.FindDep("Car"));
    EXPECT_EQ(nullptr, home.FindDep(""));
  }
}

TEST(FindDep, NoDepsFindsNothing) {
  TComponent home;
  EXPECT_EQ(nullptr, home.FindDep("Card"));
  home.IndexDeps();
  EXPECT_EQ(nullptr, home.FindDep("Card"));
}

// IndexDeps has already run when List is appended, so FindDep cannot answer from the index alone.
TEST(FindDep, EntriesAddedAfterIndexingAreStillFound) {
  TComponent card, list, home;
  AddDeps(home, {{"Card", &card}});
  home.IndexDeps();
  AddDeps(home, {{"List", &list}});
  EXPECT_EQ(&list, home.FindDep("List"));
  EXPECT_EQ(&card, home.FindDep("Card"));
}

TEST(FindDep, ManyImportsStayFindable) {
  std::vector<TComponent> targets(500);
  TComponent home;
  for (size_t i = 0; i < targets.size(); ++i) home.Deps.push_back({"C" + std::to_string(i), &targets[i]});
  home.IndexDeps();
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(&targets[i], home.FindDep("C" + std::to_string(i)));
  // C500 is one past the last alias; the aliases run from C0 to C499.
  EXPECT_EQ(nullptr, home.FindDep("C500"));
}

}  // namespace
}  // namespace vantle
