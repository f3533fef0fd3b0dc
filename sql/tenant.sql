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
