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
