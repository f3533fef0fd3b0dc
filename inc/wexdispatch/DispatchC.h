/* The automation layer's C face: what a program written in C, or a script
 * through its foreign-function interface, needs to use the suite's
 * client-side libraries as script hosts used their COM objects: load a
 * library, create an object by ProgID, call its members by name or DISPID,
 * release it.
 *
 *   WexDispLoadServer("/opt/im/bin/libwexcom.so", NULL, 0);
 *   WexDispObject* s = NULL;
 *   WexDispCreateObject("WexCom.WexSyncSession", &s);
 *   WexDispVariant result = {0};
 *   WexDispInvokeByName(s, "GetOnlineUsers", NULL, 0, &result);
 *   ... result.type == WEXDISP_LONG, result.number ...
 *   WexDispVariantClear(&result);
 *   WexDispRelease(s);
 *
 * Texts cross this face as zero-terminated UTF-8 (the layer holds them in
 * UTF-16). Arguments stay the caller's. What the layer writes (the result,
 * and out parameters in the argument array) belongs to the caller, who frees
 * it with WexDispVariantClear; an argument slot of an out parameter must be
 * empty or cleared before the call. Every call returns an HRESULT: 0 S_OK,
 * 1 S_FALSE, or a negative DISP_E_ code when the call itself is wrong; no
 * call lets an exception out.
 */
#ifndef WEXDISPATCH_DISPATCHC_H
#define WEXDISPATCH_DISPATCHC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WexDispObject WexDispObject;

enum {
  WEXDISP_EMPTY = 0,
  WEXDISP_LONG = 1,     /* number: a 32-bit value */
  WEXDISP_LONGLONG = 2, /* number: a 64-bit value */
  WEXDISP_STRING = 3,   /* text */
  WEXDISP_OBJECT = 4    /* object, possibly NULL */
};

typedef struct WexDispVariant {
  int32_t type;
  int64_t number;
  char* text;
  WexDispObject* object;
} WexDispVariant;

/* 1 when the library is loaded (it registers its classes), else 0 and the
 * loader's reason in reason (cut to reasonSize, zero-terminated). */
int32_t WexDispLoadServer(const char* libraryPath, char* reason, size_t reasonSize);
int32_t WexDispCreateObject(const char* progId, WexDispObject** object);
int32_t WexDispGetIDsOfNames(WexDispObject* object, const char* name, int32_t* dispid);
/* A property is read with no argument and written with one. */
int32_t WexDispInvoke(WexDispObject* object, int32_t dispid, WexDispVariant* args, size_t count,
                      WexDispVariant* result);
int32_t WexDispInvokeByName(WexDispObject* object, const char* name, WexDispVariant* args,
                            size_t count, WexDispVariant* result);
void WexDispAddRef(WexDispObject* object);
void WexDispRelease(WexDispObject* object);
/* Frees what the layer wrote into the variant and empties it. */
void WexDispVariantClear(WexDispVariant* variant);

#ifdef __cplusplus
}
#endif

#endif
