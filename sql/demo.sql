-- The demo tenant of ./run.sh, loaded into the system database wexdb once
-- its tables exist: the tenant "demo" on the database wex_demo, and its
-- demo user "demo" (run.sh sets the password from var/secrets/demo-user).
INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_SHOWNAME, SAAS_STATUS)
  VALUES ('DEMO', 'demo', 'wex_demo', 'Demo', 1);
INSERT INTO wex_demo.hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_STATUS)
  VALUES ('DEMODEPT', 'DEMODEPT', 'Demo', 1);
INSERT INTO wex_demo.hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_STATUS, USER_DEPTID)
  VALUES ('DEMO1', 'demo', 'Demo User', '', 3, 1, 'DEMODEPT');
INSERT INTO wex_demo.hs_user_tree (DEPT_ID, USER_ID, USER_NAME)
  VALUES ('DEMODEPT', 'DEMO1', 'Demo User');
