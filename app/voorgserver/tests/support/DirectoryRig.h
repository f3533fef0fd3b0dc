// A system database and tenant databases of their own, wired to a
// SysDataMgr and a DBManager that the directory manager uses, with a small
// seeded tenant: departments (an inactive one, a lower-case id, a missing
// parent, a self-parented one and a cycle), users of every status, memberships,
// roles with an everyone role, role visibility, personal contacts and every
// side list.
#pragma once

#include <string>

#include "UserInfoFields.h"
#include "UserMgr.h"
#include "support/BackendRig.h"

namespace directorytest {

using backendtest::BackendRig;
using backendtest::execPlain;
using backendtest::LogCapture;
using TorvikServer::WexCommon::SqlQuoted;
using namespace TorvikServer::VOOrgServer;

// The seeded rows, by table.
inline const char* seedSql() {
  return
      // Departments: D01 root; D02, D03 under it; D04, D05 under D02; d06 and
      // D07 under D03; D08 under D07; D09 inactive; D10 under a department
      // that does not exist; D11 its own parent; D12 and D13 each other's.
      "INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_CODE, DEPT_STYLE, DEPT_ORDER_ID, "
      "DEPT_PARENT_ID, DEPT_STATUS) VALUES "
      "('D01','D01','Head & Co','c01',1,1,'',1),"
      "('D02','D01','Sales','c02',0,2,'D01',1),"
      "('D03','D01','R<D>','c03',0,3,'D01',1),"
      "('D04','D01','Sales East','c04',0,1,'D02',1),"
      "('D05','D01','Sales West','c05',0,2,'d02',1),"
      "('d06','D01','Lab','c06',0,5,'D03',1),"
      "('D07','D01','Tools','c07',0,4,'D03',1),"
      "('D08','D01','Tools ''n'' more','c08',0,1,'D07',1),"
      "('D09','D01','Closed','c09',0,9,'D01',0),"
      "('D10','D10','Orphan','c10',0,10,'NOPE',1),"
      "('D11','D11','Self','c11',0,11,'D11',1),"
      "('D12','D12','Loop A','c12',0,12,'D13',1),"
      "('D13','D12','Loop B','c13',0,13,'D12',1);"
      // Users: every status; U06 has no login, u07 a lower-case id.
      "INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_ORDER_ID, USER_NOTE, "
      "USER_MOBILE, USER_STATUS, USER_SEX, USER_MODIFY_DATE, USER_EXPIRE, LAST_OFFLINEDATE, USER_DEPTID, "
      "CHANGE_PWD, USER_LEVEL, USER_BIRTHDAY) VALUES "
      "('U01','ann','Ann','secret-hash',1,1,'hi','123',0,2,1000,0,'99','D02','1','L1','1990-01-02'),"
      "('U02','bob','Bob','',0,2,'',  '456',1,1,2000,5,'','D02','0','',''),"
      "('U03','cy','Cy','',0,3,'','',2,0,3000,0,'','','0','',''),"
      "('U04','dan','Dan','',0,4,'','',3,0,4000,0,'','','0','',''),"
      "('U05','eve','Eve','',0,5,'','',4,0,5000,0,'','','0','',''),"
      "('U06','','Nobody','',0,6,'','',0,0,6000,0,'','','0','',''),"
      "('u07','gus','Gus','',0,7,'','',0,0,7000,0,'','','0','','');"
      "INSERT INTO hs_user_tree (DEPT_ID, DEPT_CODE, USER_ID, USER_NAME, POSITION_ID, USER_ORDER_ID) VALUES "
      "('D02','c02','U01','Ann in tree','P1',20),"
      "('D02','c02','U02','Bob','',21),"
      "('D02','c02','U03','Cy','',22),"
      "('D04','c04','u02','Bob','',40),"
      "('D04','c04','U05','Eve','',41),"
      "('D07','c07','U06','Nobody','',70),"
      "('d06','c06','U07','Gus','',60),"
      "('D03','c03','UX','Ghost','',30),"
      "('D09','c09','U01','Ann','',90),"
      "('D11','c11','U05','Eve','',110),"
      "('D12','c12','U02','Bob','',120),"
      "('D13','c13','U01','Ann','',130);"
      // Roles: the everyone role, a manager role, an inactive role.
      "INSERT INTO hs_role (ROLE_ID, ROLE_NAME, ROLE_DESC, ROLE_CREATE_DATE, ROLE_STATUS) VALUES "
      "('R1','Everyone','all','2020-01-01',1),('R2','managers','','',1),('R3','old','','',0);"
      "INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE, EMP_NAME) VALUES "
      "('m1','R2','u01',1,'Ann'),('m2','R2','D03',2,'R&D'),('m3','R3','U02',1,'Bob'),"
      "('m4','R2','U99',1,'ghost'),('m5','R2','U01',3,'odd'),('m6','RX','U01',1,'no role');"
      "INSERT INTO hs_role_ace (GID, ROLE_ID, EMP_ID, EMP_TYPE, ACE_POWER) VALUES "
      "('a1','R1','D01','2',1),('a2','R2','D02','2',1),('a3','R2','d03','2',1),('a4','R3','D04','2',1),"
      "('a5','R2','D05','1',1),('a6','R2','D07','2',0),('a7','R2','DXX','2',1);"
      // Personal contacts of U01 and U02.
      "INSERT INTO hs_friend_group (GROUP_ID, GROUP_NAME, GROUP_CREATE_DATE, USER_ID) VALUES "
      "('G1','Friends','1','U01'),('G2','Work','2','U01');"
      "INSERT INTO hs_friend (GID, USER_ID, USER_NAME, FRIEND_ID, FRIEND_NAME, GROUP_ID) VALUES "
      "('f1','U01','Ann','U02','Bob','g1'),('f2','U01','Ann','U03','Cy',''),('f3','U01','Ann','','','G2'),"
      "('f4','U02','Bob','U01','Ann','GX');"
      // Side lists.
      "INSERT INTO im_app (APP_ID, APP_NAME, APP_ICON, APP_SHOWIN_CHATLIST) VALUES "
      "('APP1','Mail','[webserver]/m.png',1),('app2','Chat','c.png',0);"
      "INSERT INTO im_app_addin (ADDIN_ID, ADDIN_NAME, ADDIN_TARGET_ADDR, ADDIN_APP_ID, ADDIN_PLATFORM, "
      "ADDIN_IS_PUBLIC, ADDIN_STATUS, ADDIN_TIMER_STATUS) VALUES "
      "('A1','Public','http://a/?x=1&y=2','APP1',1,1,1,3),('A2','Off','','APP1',1,1,0,0),"
      "('A3','Mobile','','NOAPP',2,0,1,0);"
      "INSERT INTO hs_position (POSITION_ID, POSITION_NAME, LEVEL_ID) VALUES ('P1','Lead',2);"
      "INSERT INTO hs_brand (BRAND_ID, BRAND_NAME, BRAND_DESC, BRAND_IMAGE_PATH) VALUES "
      "('B1','Gold','g','/g.png'),('b2','Silver','s','/s.png');"
      "INSERT INTO hs_brand_user (BRAND_ID, USER_ID) VALUES ('B1','U01'),('B2','u02'),('BX','U01');"
      "INSERT INTO hs_security (SEC_LEVEL, SEC_STATUS) VALUES ('secret',1),('Top',0);"
      "INSERT INTO hs_security_user (EMP_ID, SEC_LEVEL, EMP_TYPE) VALUES "
      "('U01','secret',1),('U02','Top',1),('U03','SECRET',1),('U05','secret',2);"
      "INSERT INTO im_custom_face (GID, USER_ID, FILEGUID, TIP, SHORTKEY, CREATE_DATE, FILEPACK) VALUES "
      "('F1','U01','file1','smile','/s','123','2'),('F2','u01','file2','odd','/o','12x',''),"
      "('F3','U02','file3','neg','/n','-5','-1');"
      "INSERT INTO hs_user_config (CFG_ID, USER_ID, CFG_DATA_NAME, CFG_DATA_VALUE, CFG_DATA_TYPE) VALUES "
      "('c1','U01','font','big','ui'),('c2','U01','size','small','ui');"
      "INSERT INTO im_push_type (type_id, type_status) VALUES ('user',1),('other',0);"
      "INSERT INTO im_push_url (type_id, push_url) VALUES ('user','http://hook/1'),('user','http://hook/2'),"
      "('other','http://other');"
      "INSERT INTO im_pack (app_type, app_ver, app_is_current) VALUES ('pc','1.2','1'),('pc','1.1','0');"
      "INSERT INTO im_skin (app_type, skin_ver, skin_is_current) VALUES ('pc','s3','1');"
      "INSERT INTO hs_emp_operlog (EMP_ID, EMP_TYPE, OPER_TYPE, OPER_DATE, EMP_SUB_ID, EMP_SUB_TYPE) VALUES "
      "('D02',2,2,100,'',0),('D02',2,4,110,'U01',1),('D01',2,0,50,'',0),('U01',1,2,120,'',0);";
}

class DirectoryRig {
 public:
  DirectoryRig() {
    UserMgr::InitUserInfoNameData();
    UserMgr::instance().SetDBManager(&rig.db);
    UserMgr::instance().SetSysDataMgr(&rig.sys);
  }
  ~DirectoryRig() {
    for (const auto& id : tenantIds_) UserMgr::instance().RemoveUserListItem(id);
    UserMgr::instance().SetDBManager(nullptr);
    UserMgr::instance().SetSysDataMgr(nullptr);
  }
  DirectoryRig(const DirectoryRig&) = delete;
  DirectoryRig& operator=(const DirectoryRig&) = delete;

  // A tenant database, its sys_saas row and, when seeded, the rows above.
  const wextest::TestDatabase& addTenant(const std::string& id, bool seeded = true) {
    const auto& t = rig.addTenant(id, "Tenant " + id);
    if (seeded) execPlain(t, seedSql());
    tenantIds_.push_back(id);
    return t;
  }

  // Opens the system database, loads the system data and opens every
  // tenant's database, as the server's start does.
  bool start() { return rig.db.InitDBManager() && rig.sys.InitData() && rig.db.InitSaasDBManager(); }

  UserMgr& users() { return UserMgr::instance(); }

  BackendRig rig;

 private:
  std::vector<std::string> tenantIds_;
};

}  // namespace directorytest
