-- One tenant database. MySQL dialect; ids VARCHAR(64), microsecond times
-- BIGINT, flags and types INT, long texts TEXT. Each issue that reads or
-- writes a tenant table adds it here; monthly tables are created by the
-- servers themselves.

-- The tenant's own settings, one row per setting. CFG_TYPE system holds the
-- named settings (msglife, client_config, server_config, msg_encrypt,
-- p2pthreshold, pwdcheck, pwdcheck_url, pwdcheck_baseuser, pwdcheck_basepwd
-- kept enciphered, iospush_account, iospush_pwd); client_ext and server_ext
-- rows are extra settings handed on by name. CFG_STATUS 1 marks an active
-- setting.
CREATE TABLE IF NOT EXISTS im_config (
  CFG_ID           VARCHAR(64)  NOT NULL,
  CFG_NAME         VARCHAR(128) NOT NULL DEFAULT '',
  CFG_DATA         TEXT         NULL,
  CFG_TYPE         VARCHAR(64)  NOT NULL DEFAULT '',
  CFG_STATUS       INT          NOT NULL DEFAULT 1,
  PRIMARY KEY (CFG_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Function permissions. EMP_TYPE 3 marks a role (EMP_ID a role id), the
-- only grantees the organisation server reads back. FUN_TYPE client grants
-- the client function FUN_NAME with POWER_VALUE; FUN_TYPE addin lets the
-- grantee use the add-in whose id is FUN_NAME. POWER_VALUE_TYPE says how
-- two roles' values of one function combine (0 OR, 1 larger, 2 joined,
-- 3 the later role's).
CREATE TABLE IF NOT EXISTS hs_power (
  GID              VARCHAR(64)   NOT NULL,
  EMP_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  EMP_TYPE         INT           NOT NULL DEFAULT 3,
  FUN_NAME         VARCHAR(128)  NOT NULL DEFAULT '',
  FUN_TYPE         VARCHAR(32)   NOT NULL DEFAULT 'client',
  POWER_VALUE      VARCHAR(1024) NOT NULL DEFAULT '',
  POWER_VALUE_TYPE INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (GID),
  KEY idx_hs_power_emp (EMP_ID, EMP_TYPE),
  KEY idx_hs_power_fun (FUN_NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The directory change log, written by the administration before it tells
-- the organisation server of a change. EMP_TYPE 2: EMP_ID is a department;
-- OPER_TYPE 0 reset mark (clients reload everything), 2 updated, 4 added,
-- 5 removed; EMP_SUB_ID the member concerned, a user (EMP_SUB_TYPE 1) or a
-- sub-department (2); OPER_DATE in microseconds since 1970.
CREATE TABLE IF NOT EXISTS hs_emp_operlog (
  OPER_ID          BIGINT        NOT NULL AUTO_INCREMENT,
  EMP_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  EMP_TYPE         INT           NOT NULL DEFAULT 2,
  OPER_TYPE        INT           NOT NULL DEFAULT 0,
  OPER_DATE        BIGINT        NOT NULL DEFAULT 0,
  EMP_SUB_ID       VARCHAR(64)   NOT NULL DEFAULT '',
  EMP_SUB_TYPE     INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (OPER_ID),
  KEY idx_hs_emp_operlog_date (OPER_DATE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---- The directory --------------------------------------------------------
-- Written by the administration (outside this system), read whole by the
-- organisation server at every tenant load. Dates kept "as stored" are
-- text; modify dates and expiries are microseconds since 1970.

-- Users. USER_STATUS 0 and 1 are listed users, 2 a user that is kept but
-- not listed, 3 a deleted user (never loaded). USER_PWD_TYPE says how
-- USER_PWD is kept. The columns of the user fields clients read and change
-- one by one (USER_Name, USER_QQ, USER_JOB_NUMBER, USER_SECLEVEL ...) are
-- here too.
CREATE TABLE IF NOT EXISTS hs_user (
  USER_ID           VARCHAR(64)   NOT NULL,
  USER_LOGIN        VARCHAR(128)  NOT NULL DEFAULT '',
  USER_NAME         VARCHAR(128)  NOT NULL DEFAULT '',
  USER_PWD          VARCHAR(255)  NOT NULL DEFAULT '',
  USER_PWD_TYPE     INT           NOT NULL DEFAULT 0,
  USER_ORDER_ID     INT           NOT NULL DEFAULT 10000,
  USER_NOTE         TEXT          NULL,
  USER_PICTURE      VARCHAR(512)  NOT NULL DEFAULT '',
  USER_OFFICE_PHONE VARCHAR(64)   NOT NULL DEFAULT '',
  USER_MOBILE       VARCHAR(64)   NOT NULL DEFAULT '',
  USER_SHORT_NUMBER VARCHAR(64)   NOT NULL DEFAULT '',
  USER_EMAIL        VARCHAR(255)  NOT NULL DEFAULT '',
  USER_JOB          VARCHAR(128)  NOT NULL DEFAULT '',
  USER_ADDRESS      VARCHAR(512)  NOT NULL DEFAULT '',
  USER_IS_SUPER     INT           NOT NULL DEFAULT 0,
  USER_STATUS       INT           NOT NULL DEFAULT 0,
  USER_FIRST_SPELL  VARCHAR(128)  NOT NULL DEFAULT '',
  USER_FULL_SPELL   VARCHAR(255)  NOT NULL DEFAULT '',
  USER_LOGINADDR    VARCHAR(128)  NOT NULL DEFAULT '',
  USER_LOGINMAC     VARCHAR(128)  NOT NULL DEFAULT '',
  USER_ROOM_NUMBER  VARCHAR(64)   NOT NULL DEFAULT '',
  USER_ADLDAPINFO   VARCHAR(512)  NOT NULL DEFAULT '',
  USER_SEX          INT           NOT NULL DEFAULT 0,
  USER_BIRTHDAY     VARCHAR(32)   NOT NULL DEFAULT '',
  USER_MODIFY_DATE  BIGINT        NOT NULL DEFAULT 0,
  USER_DEVICE       VARCHAR(255)  NOT NULL DEFAULT '',
  USER_EXPIRE       BIGINT        NOT NULL DEFAULT 0,
  LAST_OFFLINEDATE  VARCHAR(32)   NOT NULL DEFAULT '',
  USER_DEPTID       VARCHAR(64)   NOT NULL DEFAULT '',
  CHANGE_PWD        VARCHAR(8)    NOT NULL DEFAULT '0',
  USER_LEVEL        VARCHAR(64)   NOT NULL DEFAULT '',
  USER_QQ           VARCHAR(64)   NOT NULL DEFAULT '',
  USER_JOB_NUMBER   VARCHAR(64)   NOT NULL DEFAULT '',
  USER_SECLEVEL     VARCHAR(64)   NOT NULL DEFAULT '',
  PRIMARY KEY (USER_ID),
  KEY idx_hs_user_login (USER_LOGIN)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Departments. DEPT_STATUS 1 marks an active department; DEPT_PARENT_ID
-- empty makes a root, DEPT_ROOT_ID names the root of its tree.
CREATE TABLE IF NOT EXISTS hs_dept (
  DEPT_ID          VARCHAR(64)   NOT NULL,
  DEPT_ROOT_ID     VARCHAR(64)   NOT NULL DEFAULT '',
  DEPT_NAME        VARCHAR(255)  NOT NULL DEFAULT '',
  DEPT_CODE        VARCHAR(128)  NOT NULL DEFAULT '',
  DEPT_STYLE       INT           NOT NULL DEFAULT 0,
  DEPT_ORDER_ID    INT           NOT NULL DEFAULT 10000,
  DEPT_PARENT_ID   VARCHAR(64)   NOT NULL DEFAULT '',
  DEPT_STATUS      INT           NOT NULL DEFAULT 1,
  PRIMARY KEY (DEPT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Department memberships of users, with the user's place in the department.
CREATE TABLE IF NOT EXISTS hs_user_tree (
  TREE_ID          BIGINT        NOT NULL AUTO_INCREMENT,
  DEPT_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  DEPT_CODE        VARCHAR(128)  NOT NULL DEFAULT '',
  USER_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  USER_NAME        VARCHAR(128)  NOT NULL DEFAULT '',
  POSITION_ID      VARCHAR(64)   NOT NULL DEFAULT '',
  USER_ORDER_ID    INT           NOT NULL DEFAULT 10000,
  PRIMARY KEY (TREE_ID),
  KEY idx_hs_user_tree_dept (DEPT_ID, USER_ID),
  KEY idx_hs_user_tree_user (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Roles. ROLE_STATUS 1 marks a role that counts for its members; the role
-- named everyone applies to every user.
CREATE TABLE IF NOT EXISTS hs_role (
  ROLE_ID          VARCHAR(64)   NOT NULL,
  ROLE_NAME        VARCHAR(128)  NOT NULL DEFAULT '',
  ROLE_DESC        VARCHAR(512)  NOT NULL DEFAULT '',
  ROLE_CREATE_DATE VARCHAR(32)   NOT NULL DEFAULT '',
  ROLE_STATUS      INT           NOT NULL DEFAULT 1,
  PRIMARY KEY (ROLE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Role members: EMP_TYPE 1 a user, 2 a department.
CREATE TABLE IF NOT EXISTS hs_role_member (
  MEMBER_ID        VARCHAR(64)   NOT NULL,
  ROLE_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  EMP_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  EMP_TYPE         INT           NOT NULL DEFAULT 1,
  EMP_NAME         VARCHAR(128)  NOT NULL DEFAULT '',
  PRIMARY KEY (MEMBER_ID),
  KEY idx_hs_role_member_role (ROLE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- What a role may see: with ACE_POWER 1 and EMP_TYPE 2 the department
-- EMP_ID is visible to the role's members.
CREATE TABLE IF NOT EXISTS hs_role_ace (
  GID              VARCHAR(64)   NOT NULL,
  ROLE_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  EMP_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  EMP_TYPE         VARCHAR(8)    NOT NULL DEFAULT '2',
  ACE_POWER        INT           NOT NULL DEFAULT 1,
  PRIMARY KEY (GID),
  KEY idx_hs_role_ace_role (ROLE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Personal contact groups and contacts (written by the organisation
-- server). A hs_friend row with an empty FRIEND_ID ties a group to its
-- owner.
CREATE TABLE IF NOT EXISTS hs_friend_group (
  GROUP_ID          VARCHAR(64)  NOT NULL,
  GROUP_NAME        VARCHAR(128) NOT NULL DEFAULT '',
  GROUP_CREATE_DATE VARCHAR(32)  NOT NULL DEFAULT '',
  USER_ID           VARCHAR(64)  NOT NULL DEFAULT '',
  PRIMARY KEY (GROUP_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS hs_friend (
  GID              VARCHAR(64)   NOT NULL,
  USER_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  USER_NAME        VARCHAR(128)  NOT NULL DEFAULT '',
  FRIEND_ID        VARCHAR(64)   NOT NULL DEFAULT '',
  FRIEND_NAME      VARCHAR(128)  NOT NULL DEFAULT '',
  GROUP_ID         VARCHAR(64)   NOT NULL DEFAULT '',
  CREATE_DATE      VARCHAR(32)   NOT NULL DEFAULT '',
  PRIMARY KEY (GID),
  KEY idx_hs_friend_user (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Contact invitations waiting for their reply: a reply acts only on the row
-- of its invitation id, inviter and invitee, and files the invitee under
-- the group the inviter chose when inviting.
CREATE TABLE IF NOT EXISTS hs_friend_invite (
  INVITE_ID    VARCHAR(64)  NOT NULL,
  INVITER_ID   VARCHAR(64)  NOT NULL,
  INVITEE_ID   VARCHAR(64)  NOT NULL,
  GROUP_ID     VARCHAR(64)  NOT NULL DEFAULT '',
  CREATE_DATE  BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (INVITE_ID, INVITER_ID, INVITEE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---- The side lists -----------------------------------------------------------

-- Add-ins. ADDIN_STATUS 1 enabled, ADDIN_IS_PUBLIC 1 granted to every user,
-- ADDIN_PLATFORM 2 mobile clients, 1 the others.
CREATE TABLE IF NOT EXISTS im_app_addin (
  ADDIN_ID           VARCHAR(64)   NOT NULL,
  ADDIN_TYPE         INT           NOT NULL DEFAULT 0,
  ADDIN_TYPE_INFO    VARCHAR(255)  NOT NULL DEFAULT '',
  ADDIN_NAME         VARCHAR(128)  NOT NULL DEFAULT '',
  ADDIN_TARGET_ADDR  VARCHAR(1024) NOT NULL DEFAULT '',
  ADDIN_TARGET_TYPE  INT           NOT NULL DEFAULT 0,
  ADDIN_ICON         VARCHAR(512)  NOT NULL DEFAULT '',
  ADDIN_CONFIG       TEXT          NULL,
  ADDIN_IS_SYS       INT           NOT NULL DEFAULT 0,
  ADDIN_APP_ID       VARCHAR(64)   NOT NULL DEFAULT '',
  ADDIN_DESC         VARCHAR(512)  NOT NULL DEFAULT '',
  ADDIN_INDEX        INT           NOT NULL DEFAULT 0,
  ADDIN_CREATE_DATE  VARCHAR(32)   NOT NULL DEFAULT '',
  ADDIN_PLATFORM     INT           NOT NULL DEFAULT 1,
  ADDIN_IS_PUBLIC    INT           NOT NULL DEFAULT 0,
  ADDIN_STATUS       INT           NOT NULL DEFAULT 1,
  ADDIN_CODE         VARCHAR(128)  NOT NULL DEFAULT '',
  ADDIN_NOTIFY_TYPE  INT           NOT NULL DEFAULT 0,
  ADDIN_TIMER_URL    VARCHAR(1024) NOT NULL DEFAULT '',
  ADDIN_TIMER_PERIOD INT           NOT NULL DEFAULT 0,
  ADDIN_TIMER_STATUS INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (ADDIN_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Apps the add-ins belong to; the numbers are handed to clients as text.
CREATE TABLE IF NOT EXISTS im_app (
  APP_ID              VARCHAR(64)   NOT NULL,
  APP_NAME            VARCHAR(128)  NOT NULL DEFAULT '',
  APP_ICON            VARCHAR(512)  NOT NULL DEFAULT '',
  APP_DESC            VARCHAR(512)  NOT NULL DEFAULT '',
  APP_MANAGE_URL      VARCHAR(1024) NOT NULL DEFAULT '',
  APP_MOBILE_URL      VARCHAR(1024) NOT NULL DEFAULT '',
  APP_PC_URL          VARCHAR(1024) NOT NULL DEFAULT '',
  APP_STATUS          INT           NOT NULL DEFAULT 1,
  APP_INDEX           INT           NOT NULL DEFAULT 0,
  APP_CODE            VARCHAR(128)  NOT NULL DEFAULT '',
  APP_ISSYS           INT           NOT NULL DEFAULT 0,
  APP_SHOWIN_CHATLIST INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (APP_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS hs_position (
  POSITION_ID      VARCHAR(64)   NOT NULL,
  POSITION_NAME    VARCHAR(128)  NOT NULL DEFAULT '',
  POSITION_DESC    VARCHAR(512)  NOT NULL DEFAULT '',
  POS_IMAGE_PATH   VARCHAR(512)  NOT NULL DEFAULT '',
  LEVEL_ID         INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (POSITION_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Brands and the users who carry them.
CREATE TABLE IF NOT EXISTS hs_brand (
  BRAND_ID         VARCHAR(64)   NOT NULL,
  BRAND_NAME       VARCHAR(128)  NOT NULL DEFAULT '',
  BRAND_DESC       VARCHAR(512)  NOT NULL DEFAULT '',
  BRAND_IMAGE_PATH VARCHAR(512)  NOT NULL DEFAULT '',
  PRIMARY KEY (BRAND_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS hs_brand_user (
  GID              BIGINT        NOT NULL AUTO_INCREMENT,
  BRAND_ID         VARCHAR(64)   NOT NULL DEFAULT '',
  USER_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  PRIMARY KEY (GID),
  KEY idx_hs_brand_user_brand (BRAND_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Security levels (SEC_STATUS 1 active) and who holds them (EMP_TYPE 1 a
-- user). Levels are compared as stored, case included, so the level column
-- keeps its bytes apart.
CREATE TABLE IF NOT EXISTS hs_security (
  SEC_LEVEL        VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  SEC_STATUS       INT           NOT NULL DEFAULT 1,
  PRIMARY KEY (SEC_LEVEL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS hs_security_user (
  GID              BIGINT        NOT NULL AUTO_INCREMENT,
  EMP_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  SEC_LEVEL        VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  EMP_TYPE         INT           NOT NULL DEFAULT 1,
  PRIMARY KEY (GID),
  KEY idx_hs_security_user_level (SEC_LEVEL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Users' custom faces (written by the organisation server too). Creation
-- time and file pack are numbers kept as text: the administration has
-- written values that are not.
CREATE TABLE IF NOT EXISTS im_custom_face (
  GID              VARCHAR(64)   NOT NULL,
  USER_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  USER_NAME        VARCHAR(128)  NOT NULL DEFAULT '',
  FILEGUID         VARCHAR(64)   NOT NULL DEFAULT '',
  TIP              VARCHAR(255)  NOT NULL DEFAULT '',
  SHORTKEY         VARCHAR(64)   NOT NULL DEFAULT '',
  CREATE_DATE      VARCHAR(32)   NOT NULL DEFAULT '0',
  FILEPACK         VARCHAR(32)   NOT NULL DEFAULT '0',
  PRIMARY KEY (GID),
  KEY idx_im_custom_face_user (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Users' settings, one row per user, type and name: the unique key keeps
-- two first stores of one setting from leaving two rows.
CREATE TABLE IF NOT EXISTS hs_user_config (
  CFG_ID           VARCHAR(64)   NOT NULL,
  USER_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  CFG_DATA_NAME    VARCHAR(128)  NOT NULL DEFAULT '',
  CFG_DATA_VALUE   TEXT          NULL,
  CFG_DATA_TYPE    VARCHAR(64)   NOT NULL DEFAULT '',
  CFG_DATA_PATH    VARCHAR(512)  NOT NULL DEFAULT '',
  CFG_IS_SAVETODB  INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (CFG_ID),
  UNIQUE KEY uk_hs_user_config_setting (USER_ID, CFG_DATA_TYPE, CFG_DATA_NAME),
  KEY idx_hs_user_config_user (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Whether changed users are posted to outside URLs (type_id user), and where.
CREATE TABLE IF NOT EXISTS im_push_type (
  type_id          VARCHAR(64)   NOT NULL,
  type_status      INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (type_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS im_push_url (
  url_id           BIGINT        NOT NULL AUTO_INCREMENT,
  type_id          VARCHAR(64)   NOT NULL DEFAULT '',
  push_url         VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (url_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Client packages and skins by app type; the row marked current ('1') of an
-- app type is the version clients are offered.
CREATE TABLE IF NOT EXISTS im_pack (
  pack_id          BIGINT        NOT NULL AUTO_INCREMENT,
  app_type         VARCHAR(64)   NOT NULL DEFAULT '',
  app_ver          VARCHAR(64)   NOT NULL DEFAULT '',
  app_is_current   VARCHAR(8)    NOT NULL DEFAULT '0',
  PRIMARY KEY (pack_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS im_skin (
  skin_id          BIGINT        NOT NULL AUTO_INCREMENT,
  app_type         VARCHAR(64)   NOT NULL DEFAULT '',
  skin_ver         VARCHAR(64)   NOT NULL DEFAULT '',
  skin_is_current  VARCHAR(8)    NOT NULL DEFAULT '0',
  PRIMARY KEY (skin_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The file server's stored files: one row per file GUID a client uses
-- (FileGUID names one row), several rows may share one stored file
-- (FileStorePath below the data folder) when their content is the same.
-- FileMD5 is the digest declared while an upload runs and the one computed
-- over the stored bytes once it completed; FileReceivedSize the bytes on
-- disk when last recorded. FileStatus 0 complete or resumable, 1 an upload
-- runs, 3 revoked. UploadDate in microseconds since 1970. Filetype is kept
-- for the administration and not written by the file server.
CREATE TABLE IF NOT EXISTS im_fileinfo (
  GID              VARCHAR(64)   NOT NULL,
  FileName         VARCHAR(1024) NOT NULL DEFAULT '',
  FileGUID         VARCHAR(200)  NOT NULL,
  FileSize         BIGINT        NOT NULL DEFAULT 0,
  FileMD5          VARCHAR(64)   NOT NULL DEFAULT '',
  FileReceivedSize BIGINT        NOT NULL DEFAULT 0,
  FileStorePath    VARCHAR(512)  NOT NULL DEFAULT '',
  UploadDate       BIGINT        NOT NULL DEFAULT 0,
  FileStatus       VARCHAR(8)    NOT NULL DEFAULT '0',
  Filetype         INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (GID),
  UNIQUE KEY idx_im_fileinfo_guid (FileGUID),
  KEY idx_im_fileinfo_content (FileName(255), FileSize, FileMD5),
  KEY idx_im_fileinfo_path (FileStorePath)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Each user's favourite messages, written by the message server (commands
-- 610 to 612). UCM_CREATEDATE in microseconds since 1970; UCM_SOURCE says
-- where the favoured message came from.
CREATE TABLE IF NOT EXISTS hs_user_collectmsg (
  UCM_ID           VARCHAR(64)   NOT NULL,
  USER_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  UCM_SENDERID     VARCHAR(64)   NOT NULL DEFAULT '',
  UCM_SENDERNAME   VARCHAR(128)  NOT NULL DEFAULT '',
  UCM_CONTENT      TEXT          NULL,
  UCM_CONTENTTYPE  VARCHAR(64)   NOT NULL DEFAULT '',
  UCM_CREATEDATE   BIGINT        NOT NULL DEFAULT 0,
  UCM_SOURCE       VARCHAR(255)  NOT NULL DEFAULT '',
  PRIMARY KEY (UCM_ID),
  KEY idx_hs_user_collectmsg_user (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---- HTTP API service (wexbiz) ----------------------------------------------
-- The directory change records the web administration writes and the
-- HTTP API service hands to clients catching up with the department tree:
-- sync_id is the increasing change-record id (several rows of one id, one
-- per role that may see it), sync_type dept_op (department changes) or
-- user_dept_op (user placements), data the change as a JSON object. The
-- current id and the lowest id clients may continue from are im_config
-- rows sync_list_id and sync_end_id.
CREATE TABLE IF NOT EXISTS hs_record_list (
  RECORD_ID        BIGINT        NOT NULL AUTO_INCREMENT,
  sync_id          BIGINT        NOT NULL DEFAULT 0,
  sync_type        VARCHAR(32)   NOT NULL DEFAULT '',
  role_id          VARCHAR(64)   NOT NULL DEFAULT '1',
  data             TEXT          NULL,
  PRIMARY KEY (RECORD_ID),
  KEY idx_hs_record_list_sync (sync_type, sync_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The web administration may leave a department's order, a placement's
-- order or name, and a department's parent or root NULL; the HTTP API
-- service tells NULL from a value there (an order of [] in its trees, a
-- NULL root as no department). The setting rows carry a description.
ALTER TABLE im_config ADD COLUMN IF NOT EXISTS CFG_DESC VARCHAR(512) NULL;
ALTER TABLE hs_dept MODIFY DEPT_ORDER_ID INT NULL DEFAULT 10000;
ALTER TABLE hs_dept MODIFY DEPT_PARENT_ID VARCHAR(64) NULL DEFAULT '';
ALTER TABLE hs_dept MODIFY DEPT_ROOT_ID VARCHAR(64) NULL DEFAULT '';
ALTER TABLE hs_user_tree MODIFY USER_NAME VARCHAR(128) NULL DEFAULT '';
ALTER TABLE hs_user_tree MODIFY USER_ORDER_ID INT NULL DEFAULT 10000;
-- The clean-up looks for old files by upload time.
CREATE INDEX IF NOT EXISTS idx_im_fileinfo_upload ON im_fileinfo (UploadDate);

-- ---- The organisation server's login support and searches -------------------

-- SMS verification codes, one row per tenant and mobile number (the
-- organisation server writes them). VERY_TIMESPAN is the validity in
-- seconds, CREATE_DATE the issue time in microseconds since 1970.
CREATE TABLE IF NOT EXISTS IM_SMSCode (
  GID              VARCHAR(64)   NOT NULL,
  USER_SAASID      VARCHAR(64)   NOT NULL DEFAULT '',
  VERY_CODE        VARCHAR(16)   NOT NULL DEFAULT '',
  USER_MOBILE      VARCHAR(64)   NOT NULL DEFAULT '',
  VERY_TIMESPAN    INT UNSIGNED  NOT NULL DEFAULT 0,
  CREATE_DATE      VARCHAR(32)   NOT NULL DEFAULT '',
  PRIMARY KEY (GID),
  KEY idx_im_smscode_mobile (USER_SAASID, USER_MOBILE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Access tokens the organisation server issued to applications (command
-- 34), one row per token; expired_time in seconds since 1970, client_type
-- the device-type code of the asking connection.
CREATE TABLE IF NOT EXISTS hs_app_center (
  token            VARCHAR(64)   NOT NULL,
  uid              VARCHAR(64)   NOT NULL DEFAULT '',
  app_id           VARCHAR(128)  NOT NULL DEFAULT '',
  expired_time     BIGINT        NOT NULL DEFAULT 0,
  client_type      VARCHAR(16)   NOT NULL DEFAULT '',
  PRIMARY KEY (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Groups, kept by the group server. GROUP_CREATE_ID is the owner; times in
-- microseconds since 1970; GROUP_STATUS 1 marks a live group. What clients
-- give as text (the capacity GROUP_USERCOUNT, GROUP_ORDER_ID) is kept as
-- text. GROUP_NOTICEID names the group's current announcement.
CREATE TABLE IF NOT EXISTS hs_group (
  GROUP_ID          VARCHAR(64)   NOT NULL,
  GROUP_NAME        VARCHAR(255)  NOT NULL DEFAULT '',
  GROUP_DESC        TEXT          NULL,
  GROUP_TYPE        INT           NOT NULL DEFAULT 0,
  GROUP_CREATE_ID   VARCHAR(64)   NOT NULL DEFAULT '',
  GROUP_CREATE_NAME VARCHAR(128)  NOT NULL DEFAULT '',
  GROUP_CREATE_DATE BIGINT        NOT NULL DEFAULT 0,
  GROUP_VISITER_ACE INT           NOT NULL DEFAULT 0,
  GROUP_JOIN_ACE    INT           NOT NULL DEFAULT 0,
  GROUP_TAG         VARCHAR(255)  NOT NULL DEFAULT '',
  GROUP_PHOTO       VARCHAR(512)  NOT NULL DEFAULT '',
  GROUP_USERCOUNT   VARCHAR(32)   NOT NULL DEFAULT '',
  GROUP_ORDER_ID    VARCHAR(32)   NOT NULL DEFAULT '',
  GROUP_STATUS      INT           NOT NULL DEFAULT 1,
  GROUP_NOTICEID    VARCHAR(64)   NOT NULL DEFAULT '',
  PRIMARY KEY (GROUP_ID),
  KEY idx_hs_group_owner (GROUP_CREATE_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The members of each group, one row per group and user. JOIN_ROLE "1"
-- marks an administrator; MSG_NOTIFY_FLAG is the member's shielding flag.
CREATE TABLE IF NOT EXISTS hs_group_member (
  MEMBER_ID         VARCHAR(64)   NOT NULL,
  GROUP_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  USER_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  USER_NICK         VARCHAR(128)  NOT NULL DEFAULT '',
  JOIN_DATE         BIGINT        NOT NULL DEFAULT 0,
  JOIN_TYPE         INT           NOT NULL DEFAULT 1,
  JOIN_ROLE         VARCHAR(8)    NOT NULL DEFAULT '0',
  MSG_NOTIFY_FLAG   VARCHAR(8)    NOT NULL DEFAULT '0',
  PRIMARY KEY (MEMBER_ID),
  UNIQUE KEY idx_hs_group_member_user (GROUP_ID, USER_ID),
  KEY idx_hs_group_member_of (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Every announcement of a group ever published; hs_group.GROUP_NOTICEID
-- names the current one.
CREATE TABLE IF NOT EXISTS hs_group_notice (
  NOTICE_ID          VARCHAR(64)   NOT NULL,
  GROUP_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  NOTICE_CONTENT     MEDIUMTEXT    NULL,
  USER_ID            VARCHAR(64)   NOT NULL DEFAULT '',
  USER_NAME          VARCHAR(128)  NOT NULL DEFAULT '',
  NOTICE_CREATE_DATE BIGINT        NOT NULL DEFAULT 0,
  PRIMARY KEY (NOTICE_ID),
  KEY idx_hs_group_notice_group (GROUP_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Stored group messages, one row per message (GID the message id).
-- DATA_PATH is the folder of its message file under the data folder;
-- MSGSTATUS 1 marks a revoked message. The client's own texts (length, flag,
-- type) are kept as sent. The rows are kept in the order they come (ROW_NO):
-- in the order of the clients' random ids every new row would land on a
-- random page, a page read and written back per message once the table
-- outgrows the database's buffer pool; GID stays unique beside it.
CREATE TABLE IF NOT EXISTS im_group_msg (
  ROW_NO            BIGINT        NOT NULL AUTO_INCREMENT,
  GID               VARCHAR(64)   NOT NULL,
  GROUP_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  SUBJECT           TEXT          NULL,
  SEND_ID           VARCHAR(64)   NOT NULL DEFAULT '',
  SEND_NAME         VARCHAR(128)  NOT NULL DEFAULT '',
  SEND_DATE         BIGINT        NOT NULL DEFAULT 0,
  SEND_IP           VARCHAR(64)   NOT NULL DEFAULT '',
  SEND_MAC          VARCHAR(64)   NOT NULL DEFAULT '',
  ATTACHMENT_COUNT  INT           NOT NULL DEFAULT 0,
  DATA_PATH         VARCHAR(255)  NOT NULL DEFAULT '',
  MSGSTATUS         INT           NOT NULL DEFAULT 0,
  CONTENT           MEDIUMTEXT    NULL,
  CONTENT_TYPE      VARCHAR(64)   NOT NULL DEFAULT '',
  EXT_DATA          TEXT          NULL,
  CONTENT_LENGTH    VARCHAR(32)   NOT NULL DEFAULT '',
  MSGFLAG           VARCHAR(32)   NOT NULL DEFAULT '',
  MSGTYPE           VARCHAR(32)   NOT NULL DEFAULT '',
  PRIMARY KEY (ROW_NO),
  UNIQUE KEY uq_im_group_msg_gid (GID),
  KEY idx_im_group_msg_group (GROUP_ID, SEND_DATE)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The attachments of stored group messages (MSGID the message id), each
-- field as the client listed it.
CREATE TABLE IF NOT EXISTS im_group_msg_attachment (
  GID               VARCHAR(64)   NOT NULL,
  MSGID             VARCHAR(64)   NOT NULL DEFAULT '',
  GROUP_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  FILENAME          VARCHAR(512)  NOT NULL DEFAULT '',
  FILESIZE          VARCHAR(32)   NOT NULL DEFAULT '',
  SEND_DATE         VARCHAR(32)   NOT NULL DEFAULT '',
  FILEGUID          VARCHAR(64)   NOT NULL DEFAULT '',
  FILETYPE          VARCHAR(32)   NOT NULL DEFAULT '',
  PRIMARY KEY (GID),
  KEY idx_im_group_msg_attachment_msg (MSGID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
