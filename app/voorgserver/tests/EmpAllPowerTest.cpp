/*
 * Exercises the merging of role permissions into one user's record, the client XML written from
 * it, and the lookups by name. The helpers build role records and merge them in order of role id,
 * which matters because several function types give a different result in another order. Merging
 * must copy, since the role records stand for cached ones that other users share; Assign, by
 * contrast, takes over the same type objects.
 */
#include "EmpAllPower.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace TorvikServer::VOOrgServer;

namespace {

// One function granted to a role. The type decides how values of several roles are combined: 0 ORs
// them, 1 keeps the larger, 2 joins the texts, and other numbers let the later role win.
struct Grant {
  std::string name;
  std::string value;
  int64_t type;
};

// A role's cached record as the tenant load builds it: the function type is
// named as read ("Client"), items keyed by their upper-cased names.
EmpAllPowerPtr role(const std::string& id, const std::vector<Grant>& grants,
                    const std::string& funType = "Client") {
  auto record = std::make_shared<EmpAllPower>(id);
  auto type = std::make_shared<EmpFunType>(funType);
  for (const Grant& g : grants)
    type->AddFunItem(std::make_shared<EmpFunItem>("G-" + id, g.name, g.value, g.type));
  record->AddFunType(type);
  return record;
}

// A user's permissions: the roles merged into an empty record in ascending
// order of role id, as the directory lookup does.
EmpAllPower mergeRoles(const std::vector<EmpAllPowerPtr>& roles) {
  // The map sorts the roles by id, so the order in which a test lists them has no effect. Should
  // two records share an id, the later one replaces the earlier.
  std::map<std::string, EmpAllPowerPtr> byId;
  for (const auto& r : roles) byId[r->EMP_ID] = r;
  EmpAllPower user("U1");
  for (const auto& entry : byId) user.MergeFunTypes(entry.second->funTypes);
  return user;
}

// The function must be given in upper case, as items are keyed that way. The two placeholder texts
// tell a missing client type from a missing item when a case fails.
std::string mergedValue(const EmpAllPower& user, const std::string& function) {
  const auto type = user.GetFunType("client");
  if (!type) return "<no client type>";
  const auto item = type->items.find(function);
  return item == type->items.end() ? "<no item>" : item->second->POWER_VALUE;
}

}  // namespace

TEST(EmpAllPowerTest, MergeCombinesByTheTypeOfTheItemAlreadyInTheResult) {
  struct Case {
    const char* name;
    std::vector<EmpAllPowerPtr> roles;
    std::string expected;
  };
  // Text that is no number counts as 0, so x and 6 give 6. Type 1 compares as unsigned 64-bit
  // numbers: -1 turns into 18446744073709551615 and beats 5. With 07 and 7 the numbers are equal,
  // so the text already in the result stays. In the mixed cases role A comes first and sets the
  // rule: its type 2 joins 4 and 1 to 41, its type 0 computes 1 | 4 = 5.
  const std::vector<Case> cases = {
      {"type 0 ORs the numbers", {role("A", {{"send", "1", 0}}), role("B", {{"send", "4", 0}})}, "5"},
      {"type 0 with text that is no number", {role("A", {{"send", "x", 0}}), role("B", {{"send", "6", 0}})}, "6"},
      {"type 1 keeps the larger", {role("A", {{"send", "3", 1}}), role("B", {{"send", "10", 1}})}, "10"},
      {"type 1 in the other order", {role("A", {{"send", "10", 1}}), role("B", {{"send", "3", 1}})}, "10"},
      {"type 1 keeps its own text when not smaller", {role("A", {{"send", "07", 1}}), role("B", {{"send", "7", 1}})}, "07"},
      {"type 1 counts a negative number as the largest",
       {role("A", {{"send", "5", 1}}), role("B", {{"send", "-1", 1}})}, "18446744073709551615"},
      {"type 2 puts the later role's text first", {role("A", {{"send", "x", 2}}), role("B", {{"send", "y", 2}})}, "yx"},
      {"type 2 over three roles",
       {role("C", {{"send", "z", 2}}), role("A", {{"send", "x", 2}}), role("B", {{"send", "y", 2}})}, "zyx"},
      {"type 3: the greatest role id wins",
       {role("B", {{"send", "b", 3}}), role("C", {{"send", "c", 3}}), role("A", {{"send", "a", 3}})}, "c"},
      {"an unknown type acts like 3", {role("A", {{"send", "a", 9}}), role("B", {{"send", "b", 9}})}, "b"},
      {"the first role's type 2 wins over a later type 0",
       {role("A", {{"send", "1", 2}}), role("B", {{"send", "4", 0}})}, "41"},
      {"the first role's type 0 wins over a later type 2",
       {role("A", {{"send", "1", 0}}), role("B", {{"send", "4", 2}})}, "5"},
      {"names differing in case are one function",
       {role("A", {{"Send", "1", 0}}), role("B", {{"SEND", "2", 0}})}, "3"},
      {"one role alone is copied", {role("A", {{"send", "12", 1}})}, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergedValue(mergeRoles(c.roles), "SEND"), c.expected);
  }
}

TEST(EmpAllPowerTest, MergeLeavesTheRolesRecordsUnchanged) {
  const auto a = role("A", {{"send", "1", 0}, {"view", "x", 2}});
  const auto b = role("B", {{"send", "4", 0}, {"view", "y", 2}, {"chat", "1", 3}});
  const EmpAllPower user = mergeRoles({a, b});
  EXPECT_EQ(mergedValue(user, "SEND"), "5");
  EXPECT_EQ(mergedValue(user, "VIEW"), "yx");
  EXPECT_EQ(mergedValue(user, "CHAT"), "1");

  // Had the merge written into the first role's items, A would now read 5 and yx, and the next
  // user with that role would start from those values.
  EXPECT_EQ(a->GetFunType("client")->items.at("SEND")->POWER_VALUE, "1");
  EXPECT_EQ(a->GetFunType("client")->items.at("VIEW")->POWER_VALUE, "x");
  EXPECT_EQ(b->GetFunType("client")->items.at("SEND")->POWER_VALUE, "4");
  EXPECT_EQ(b->GetFunType("client")->items.size(), 3u);
  EXPECT_EQ(a->GetFunType("client")->items.size(), 2u);
  // The merged record's type and items are its own objects.
  EXPECT_NE(user.GetFunType("client"), a->GetFunType("client"));
  EXPECT_NE(user.GetFunType("client")->items.at("SEND"), a->GetFunType("client")->items.at("SEND"));
}

TEST(EmpAllPowerTest, ClientPowerXml) {
  struct Case {
    const char* name;
    std::vector<EmpAllPowerPtr> roles;
    std::string expected;
  };
  // Item names keep the spelling they were granted with, while their order follows the upper-cased
  // keys, so Send comes before view. The type name is upper-cased by the merge, hence CLIENT.
  const std::vector<Case> cases = {
      {"no role", {}, "<l></l>"},
      {"roles without client rows", {role("A", {{"x", "1", 0}}, "addin"), role("B", {}, "other")}, "<l></l>"},
      {"merged client rows carry the upper-cased type, items in key order",
       {role("B", {{"view", "2", 1}}), role("A", {{"Send", "1", 0}})},
       "<l><f s1='CLIENT'><i s1='Send' s2='1' s3='0'/><i s1='view' s2='2' s3='1'/></f></l>"},
      {"name and value are escaped",
       {role("A", {{"a&b<c>'d\"", "v&<", 2}})},
       "<l><f s1='CLIENT'><i s1='a&amp;b&lt;c&gt;&apos;d&quot;' s2='v&amp;&lt;' s3='2'/></f></l>"},
      {"a negative type is written signed", {role("A", {{"f", "1", -3}})},
       "<l><f s1='CLIENT'><i s1='f' s2='1' s3='-3'/></f></l>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeRoles(c.roles).GetClientPowerXml(), c.expected);
  }
  // Only types named client in any case are written; a cached record keeps
  // the type's name as read.
  auto cached = role("A", {{"f", "1", 0}}, "cLiEnt");
  // A second type that is not client is added to show that it is left out of the XML.
  cached->AddFunType(std::make_shared<EmpFunType>("addin"));
  EXPECT_EQ(cached->GetClientPowerXml(), "<l><f s1='cLiEnt'><i s1='f' s2='1' s3='0'/></f></l>");
}

TEST(EmpAllPowerTest, LookupsAndReplacementsIgnoreCase) {
  EmpAllPower record("R");
  auto first = std::make_shared<EmpFunType>("client");
  first->AddFunItem(std::make_shared<EmpFunItem>("1", "Send", "1", 0));
  // Send and SEND share one key, so the second item replaces the first; the GID 2 checked below
  // proves which one stayed.
  first->AddFunItem(std::make_shared<EmpFunItem>("2", "SEND", "2", 0));
  record.AddFunType(first);
  ASSERT_EQ(record.GetFunType("CLIENT"), first);
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items.at("SEND")->GID, "2");

  auto second = std::make_shared<EmpFunType>("Client");
  // Adding a type under a name already present replaces the whole type and does not merge the
  // items: the record now holds the empty second one.
  record.AddFunType(second);
  EXPECT_EQ(record.GetFunType("client"), second);
  EXPECT_EQ(record.funTypes.size(), 1u);
  EXPECT_EQ(record.GetFunType("addin"), nullptr);

  EmpAllPower copy;
  // Assign takes over the id and shares the type objects with the source, where a merge would make
  // its own.
  copy.Assign(record);
  EXPECT_EQ(copy.EMP_ID, "R");
  EXPECT_EQ(copy.GetFunType("client"), second);
}
