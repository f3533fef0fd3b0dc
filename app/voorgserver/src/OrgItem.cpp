/*
 * Keeps a department's members in hash chunks that copies of the record share, and renders the
 * open tag and member elements for clients. A member change picks the chunk by upper-cased id,
 * makes it private to this record and marks its text as unbuilt. GenUserMemberXml later joins the
 * chunks' texts, rendering again just those so marked. The cached member XML is stale between the
 * two, so make the changes first and generate afterwards.
 */
#include "OrgItem.h"

#include <atomic>
#include <functional>

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::EscapeXml;

OrgMemberItem::~OrgMemberItem() = default;

// The reference lasts only while the member keeps that text; with none set it refers to one static
// empty string.
const std::string& OrgMemberItem::UserXml() const {
  static const std::string empty;
  return userXml_ ? *userXml_ : empty;
}

void OrgMemberItem::AppendMemberXml(std::string& out) const {
  if (memberType_ != 1) return;
  out += "<u s1=\"";
  out += memberId_;
  out += "\" s2=\"";
  out += EscapeXml(name_);
  out += "\" s3=\"";
  out += std::to_string(order_);
  if (!positionId_.empty()) {
    out += "\" s4=\"";
    out += positionId_;
  }
  out += "\" />";
}

std::string OrgMemberItem::GenMemberXml() const {
  std::string out;
  AppendMemberXml(out);
  return out;
}

OrgItem::~OrgItem() = default;

// Removal folds case as adding does, so an id added as ab1 is taken out by AB1.
void OrgItem::AddRoleId(const std::string& id) { roleIds_.insert(WexCommon::ToUpperCopy(id)); }
void OrgItem::RemoveRoleId(const std::string& id) { roleIds_.erase(WexCommon::ToUpperCopy(id)); }
void OrgItem::AddSubOrgId(const std::string& id) { subOrgIds_.insert(WexCommon::ToUpperCopy(id)); }
void OrgItem::RemoveSubOrgId(const std::string& id) { subOrgIds_.erase(WexCommon::ToUpperCopy(id)); }

std::size_t OrgItem::chunkIndex(const std::string& upperId) const {
  // The mask equals a remainder only for a power of two: with 16 chunks, hash 22 gives 22 & 15 =
  // 6. Callers rule out an empty table first, since zero minus one would wrap to a mask of all
  // ones.
  return std::hash<std::string>()(upperId) & (chunks_.size() - 1);
}

OrgItem::MemberChunk& OrgItem::ownChunk(std::size_t index) {
  MemberChunkPtr& chunk = chunks_[index];
  // Shared with another copy of the record: this one gets its own. Only the
  // holder of a private copy changes it, so a count of one cannot grow
  // meanwhile. The fence orders this record's writes after the last reads
  // of a copy that let the chunk go on another thread.
  if (chunk.use_count() > 1) chunk = std::make_shared<MemberChunk>(*chunk);
  std::atomic_thread_fence(std::memory_order_acquire);
  return *chunk;
}

// Builds new chunks instead of moving members out of the old ones, which other copies may still be
// reading. The new chunks start without text, so the next generation renders them all.
void OrgItem::rechunk(std::size_t count) {
  std::vector<MemberChunkPtr> split(count);
  for (auto& chunk : split) chunk = std::make_shared<MemberChunk>();
  for (const auto& chunk : chunks_)
    for (const auto& m : chunk->members)
      split[std::hash<std::string>()(m.first) & (count - 1)]->members.emplace(m.first, m.second);
  chunks_ = std::move(split);
}

void OrgItem::AddOrgMemberItem(const OrgMemberItemPtr& member) {
  if (!member) return;
  // This writes to the caller's record, so pass a new one, not one already stored in a shared
  // department.
  member->SetMemberType(1);
  if (chunks_.empty()) chunks_.push_back(std::make_shared<MemberChunk>());
  // Tested before the insert: with one chunk, the add that finds 128 members splits to 4, and the
  // next split comes at 512. The limit is on the total, so uneven hashes can put more than 128 in
  // one chunk.
  if (memberCount_ >= kMembersPerChunk * chunks_.size()) rechunk(chunks_.size() * 4);
  std::string key = WexCommon::ToUpperCopy(member->GetMemberID());
  MemberChunk& chunk = ownChunk(chunkIndex(key));
  auto& slot = chunk.members[std::move(key)];
  // The lookup creates a null slot for a new id, which tells an addition from a replacement; only
  // an addition raises the count.
  if (!slot) ++memberCount_;
  slot = member;
  chunk.xmlBuilt = false;
}

OrgMemberItemPtr OrgItem::GetOrgMemberItem(const std::string& id) const {
  if (chunks_.empty()) return OrgMemberItemPtr();
  const std::string key = WexCommon::ToUpperCopy(id);
  const OrgMemberMap& members = chunks_[chunkIndex(key)]->members;
  const auto found = members.find(key);
  return found == members.end() ? OrgMemberItemPtr() : found->second;
}

bool OrgItem::RemoveOrgMemberItem(const std::string& id) {
  if (chunks_.empty()) return false;
  const std::string key = WexCommon::ToUpperCopy(id);
  const std::size_t index = chunkIndex(key);
  // Looked up in the possibly shared chunk first, so an unknown id neither copies the chunk nor
  // discards its text.
  if (!chunks_[index]->members.count(key)) return false;
  MemberChunk& chunk = ownChunk(index);
  chunk.members.erase(key);
  chunk.xmlBuilt = false;
  --memberCount_;
  return true;
}

void OrgItem::GetUserMemberIds(IdSet& out) const {
  out.clear();
  AddUserMemberIds(out);
}

// Does not clear out, so the members of several departments can be gathered in one set.
void OrgItem::AddUserMemberIds(IdSet& out) const {
  forEachMember([&](const OrgMemberItem& m) {
    if (m.IsListed()) out.insert(m.GetMemberID());
  });
}

void OrgItem::GetAllMemberIds(IdSet& out) const {
  out.clear();
  forEachMember([&](const OrgMemberItem& m) { out.insert(m.GetMemberID()); });
}

void OrgItem::GetUserMemberXmls(std::map<std::string, std::string>& out) const {
  forEachMember([&](const OrgMemberItem& m) {
    if (m.IsListed()) out[m.GetMemberID()] = m.UserXml();
  });
}

void OrgItem::GetUserMemberXmlsSince(const std::string& since,
                                     std::map<std::string, std::string>& out) const {
  const int64_t from = WexCommon::ParseLeadingInt(since);
  forEachMember([&](const OrgMemberItem& m) {
    if (m.GetModifyDate() >= from) out[m.GetMemberID()] = m.UserXml();
  });
}

void OrgItem::appendHeadXml(std::string& out) const {
  out += "<o s1=\"";
  out += parentId_;
  out += "\" s2=\"";
  out += orgId_;
  out += "\" s3=\"";
  out += EscapeXml(name_);
  out += "\" s4=\"";
  out += std::to_string(order_);
  out += "\" >";
}

void OrgItem::appendChunkXml(const MemberChunk& chunk, std::string& out) {
  // The table's own order: readers sort members by their s3 order.
  for (const auto& m : chunk.members)
    if (m.second->IsListed()) m.second->AppendMemberXml(out);
}

void OrgItem::appendMemberXml(std::string& out) const {
  for (const auto& chunk : chunks_) appendChunkXml(*chunk, out);
}

std::string OrgItem::GenOrgHeadXml() {
  headXml_.clear();
  appendHeadXml(headXml_);
  return headXml_;
}

std::string OrgItem::GenUserMemberXml() {
  std::string xml;
  // An empty table also comes this way and yields an empty text. The 64 bytes a member are just a
  // reservation; longer elements still fit.
  if (chunks_.size() <= 1) {
    // One chunk is the whole: its elements are not kept twice.
    xml.reserve(memberCount_ * 64);
    appendMemberXml(xml);
  } else {
    std::size_t size = 0;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (!chunks_[i]->xmlBuilt) {
        // Rendering writes into the chunk, so a shared one is copied first. After one member
        // changes among 16 built chunks, this runs once and the other 15 texts are reused.
        MemberChunk& chunk = ownChunk(i);
        chunk.xml.clear();
        appendChunkXml(chunk, chunk.xml);
        chunk.xmlBuilt = true;
      }
      size += chunks_[i]->xml.size();
    }
    xml.reserve(size);
    for (const auto& chunk : chunks_) xml += chunk->xml;
  }
  // Stored last, so an exception while rendering leaves the former member XML in place.
  memberXml_ = std::move(xml);
  return memberXml_;
}

void OrgItem::GenOrgXmlData() {
  GenOrgHeadXml();
  GenUserMemberXml();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
