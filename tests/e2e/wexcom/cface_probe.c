/* A program in plain C that uses the client library the way a script host
 * did: it loads libwexcom.so, makes objects by ProgID through the C face of
 * the automation layer and calls them by member name. It logs in to the
 * messaging server on the given port (as li, password pw), asks for the online users, sends one
 * message and prints what came back:
 *
 *   cface_probe <libwexcom.so> <port>
 *   users=<n> hr=<hr>
 *   sent=<n> hr=<hr>
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wexdispatch/DispatchC.h"

typedef int32_t (*CreateFn)(const char*, WexDispObject**);
typedef int32_t (*InvokeFn)(WexDispObject*, const char*, WexDispVariant*, size_t, WexDispVariant*);
typedef void (*ReleaseFn)(WexDispObject*);
typedef void (*ClearFn)(WexDispVariant*);

static WexDispVariant text(const char* t) {
  WexDispVariant v;
  memset(&v, 0, sizeof v);
  v.type = WEXDISP_STRING;
  v.text = (char*)t;
  return v;
}

static WexDispVariant number(int64_t n) {
  WexDispVariant v;
  memset(&v, 0, sizeof v);
  v.type = WEXDISP_LONG;
  v.number = n;
  return v;
}

static WexDispVariant object(WexDispObject* o) {
  WexDispVariant v;
  memset(&v, 0, sizeof v);
  v.type = WEXDISP_OBJECT;
  v.object = o;
  return v;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* library = dlopen(argv[1], RTLD_NOW);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  CreateFn create = (CreateFn)dlsym(library, "WexDispCreateObject");
  InvokeFn invoke = (InvokeFn)dlsym(library, "WexDispInvokeByName");
  ReleaseFn release = (ReleaseFn)dlsym(library, "WexDispRelease");
  ClearFn clear = (ClearFn)dlsym(library, "WexDispVariantClear");
  if (!create || !invoke || !release || !clear) return 4;

  WexDispObject* info = NULL;
  WexDispObject* session = NULL;
  WexDispObject* msg = NULL;
  if (create("WexCom.WexLoginInfo.1", &info) != 0 || create("WexCom.WexSyncSession", &session) != 0 ||
      create("WexCom.WexMsg", &msg) != 0)
    return 5;
  WexDispVariant arg = text("127.0.0.1");
  invoke(info, "Server", &arg, 1, NULL);
  arg = number(atoi(argv[2]));
  invoke(info, "ServerPort", &arg, 1, NULL);
  arg = text("li");
  invoke(info, "LoginName", &arg, 1, NULL);
  arg = text("pw");
  invoke(info, "Password", &arg, 1, NULL);

  WexDispVariant result;
  memset(&result, 0, sizeof result);
  arg = object(info);
  invoke(session, "Login", &arg, 1, &result);
  clear(&result);

  int32_t hr = invoke(session, "GetOnlineUsers", NULL, 0, &result);
  printf("users=%lld hr=%d\n", (long long)result.number, hr);
  clear(&result);

  arg = text("\xE4\xBD\xA0\xE5\xA5\xBD");
  invoke(msg, "Content", &arg, 1, NULL);
  WexDispVariant receiver[2] = {text("wang"), text("Wang")};
  invoke(msg, "AddReceiver", receiver, 2, NULL);
  arg = object(msg);
  hr = invoke(session, "SendMsg", &arg, 1, &result);
  printf("sent=%lld hr=%d\n", (long long)result.number, hr);
  clear(&result);

  release(msg);
  release(session);
  release(info);
  return 0;
}
