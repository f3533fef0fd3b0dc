/* The client library for programs outside the suite (libwexcom.so): its
 * objects log in to a messaging server (port 6660 by default) and a document
 * server (6081), both outside the suite, and send them text commands, one
 * blocking exchange per call on a connection of its own. A program reaches
 * the objects through the automation layer (wexdispatch/Dispatch.h, or
 * wexdispatch/DispatchC.h from C): it loads the library, which registers
 * its classes, and creates them by ProgID, "WexCom." and the class name,
 * with or without ".1":
 *
 *   WexSyncSession  messages, web files, online users, notice removal
 *   ADSyncSession   the document store: login, roots, folders, files,
 *                   rights, free commands
 *   WexLoginInfo    where and as whom a session logs in
 *   WexMsg          one message with receivers and attachments
 *   WexCmd          one free command (ADSyncSession.DoCmd)
 *   ADFileFind, ADFileItem  file lists and their entries
 *
 * Members are called by name or DISPID with the layer's variants: 32- and
 * 64-bit numbers, UTF-16 texts (kept inside in the ANSI code page of the
 * utilities, CP936 unless set), objects. A call returns S_OK or S_FALSE
 * with its outcome as the result; no call lets an exception out. An object
 * is used by one thread at a time.
 *
 * Besides the layer's entry points the library exports the few calls
 * below, which a host finds with dlsym. Settings read from the environment
 * when the library is loaded:
 *   WEXCOM_CONNECT_TIMEOUT_MS  connecting (10000)
 *   WEXCOM_IO_TIMEOUT_MS       a send or receive that moves no byte (60000;
 *                              0 none); a moving transfer is never cut
 *   WEXCOM_ANSI_CODE_PAGE      the ANSI code page's iconv name (CP936)
 * A time-out fails the exchange like a broken connection.
 *
 * The link is plain TCP: passwords travel as the servers expect them. The
 * proxy settings of WexLoginInfo are kept and reported only: connections
 * always go straight to the server.
 */
#ifndef WEXCOM_WEXCOM_H
#define WEXCOM_WEXCOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define WEXCOM_API __attribute__((visibility("default")))
#else
#define WEXCOM_API
#endif

/* The notice message of a transfer's progress. */
#define WEXCOM_PROGRESS_MESSAGE 8896

/* One progress notice; the texts are zero-terminated in the ANSI code page
 * and live only for the call. */
typedef struct CmdProgressInfo {
  const char* name;       /* the file's display name */
  const char* text;       /* empty */
  const char* command;    /* the sender's command text (empty) */
  int32_t reserved;       /* 0 */
  uint64_t total;         /* the file's length */
  uint64_t done;          /* bytes moved so far */
  const char* userParam;  /* the caller's sUParam */
} CmdProgressInfo;

/* Called synchronously on the calling thread during an upload or a download
 * whose option has bit 4 set and whose owner handle (an opaque number the
 * program chose) is not 0: once per 1024 bytes moved and once at the end. */
typedef void (*WexComProgressSink)(uint64_t owner, uint32_t message,
                                   const CmdProgressInfo* info, void* context);

/* The process's one sink; NULL drops the notices. */
WEXCOM_API void WexComSetProgressSink(WexComProgressSink sink, void* context);

/* Time-outs in milliseconds; a negative value keeps the current one. */
WEXCOM_API void WexComSetTimeouts(int64_t connectMs, int64_t ioMs);

/* Registers the classes (loading the library does it too). */
WEXCOM_API void WexComRegisterClasses(void);

#ifdef __cplusplus
}
#endif

#endif
