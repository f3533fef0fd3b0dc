// The column lists of the directory tables and the filling of records from
// their rows, shared by the tenant loads and the single-row reads. Private
// to the organisation server's directory.
#pragma once

#include <cstddef>
#include <string>

#include "OrgItem.h"
#include "RoleItem.h"
#include "TenantSideItems.h"
#include "UserItem.h"
#include "wexdbio/DBIO.h"

namespace TorvikServer {
namespace VOOrgServer {
namespace DirectoryRows {

// hs_user: USER_ID to USER_EXPIRE (27 columns), then the 4 the tenant load
// reads as well.
extern const char* const kUserColumns;
constexpr std::size_t kUserColumnCount = 27;
extern const char* const kUserExtraColumns;
constexpr std::size_t kUserAllColumnCount = 31;
// hs_dept, hs_role, hs_user_tree.
extern const char* const kOrgColumns;
constexpr std::size_t kOrgColumnCount = 7;
extern const char* const kRoleColumns;
constexpr std::size_t kRoleColumnCount = 5;
extern const char* const kMemberColumns;
constexpr std::size_t kMemberColumnCount = 6;

// im_app_addin, im_app, hs_position, hs_brand.
extern const char* const kAddinColumns;
constexpr std::size_t kAddinColumnCount = 21;
extern const char* const kAppColumns;
constexpr std::size_t kAppColumnCount = 12;
extern const char* const kPositionColumns;
constexpr std::size_t kPositionColumnCount = 5;
extern const char* const kBrandColumns;
constexpr std::size_t kBrandColumnCount = 4;

// How many rows come before the first with fewer columns than the query
// selects: a short row ends a load.
std::size_t completeRows(const DBIO::Rows& rows, std::size_t columns);

// The first 27 user columns, moved out of the row.
void fillUser(UserItem& user, DBIO::Row& row);
// The 4 further columns of the tenant load (from index 27), moved out.
void fillUserExtra(UserItem& user, DBIO::Row& row);
void fillOrg(OrgItem& org, const std::string& ssid, const DBIO::Row& row);
void fillRole(RoleItem& role, const DBIO::Row& row);
void fillMember(OrgMemberItem& member, const DBIO::Row& row);
void fillAddin(AddinItem& addin, const DBIO::Row& row);
void fillApp(AppItem& app, const DBIO::Row& row);
void fillPosition(PositionItem& position, const DBIO::Row& row);
void fillBrand(BrandItem& brand, const DBIO::Row& row);

}  // namespace DirectoryRows
}  // namespace VOOrgServer
}  // namespace TorvikServer
