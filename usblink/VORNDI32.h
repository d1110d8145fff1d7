/* VORNDI32: the USB link library's C interface, for programs that call it. */
#ifndef VORNDI32_H
#define VORNDI32_H

#include <stdint.h>

/*
 * Every function returns a signed 32-bit result: 0 or more is success, a negative value a
 * link failure whose text VDI_LastError then gives. Buffers belong to the caller and are
 * written only during the call; texts written back end with a NUL, so a buffer must be at
 * least one byte longer than the text. On 32-bit Windows the functions use the standard
 * calling convention (__stdcall) and undecorated names.
 */

#if defined(_WIN32)
#define VDI_CALL __stdcall
#else
#define VDI_CALL
#endif

#if defined(VORNDI32_BUILDING)
#if defined(_WIN32)
#define VDI_EXPORT __declspec(dllexport)
#else
#define VDI_EXPORT __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define VDI_EXPORT __declspec(dllimport)
#else
#define VDI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the command in buffer[0 .. *length - 1] (byte 0 is the command code) to the node on
   the open port. Returns the node's status byte; the reply data is in buffer from byte 0 on,
   *length its count. The buffer must hold at least 527 bytes. On failure *length is 0. */
VDI_EXPORT int32_t VDI_CALL VDI_Command(uint8_t* buffer, int32_t* length);
/* Closes the open port; 0, also when none is open. */
VDI_EXPORT int32_t VDI_CALL VDI_FreePort(void);
/* The text of the most recent failure; returns its length. */
VDI_EXPORT int32_t VDI_CALL VDI_LastError(char* buffer, int32_t size);
/* Opens port number port (from 1), closing any open port first; 1 on success. */
VDI_EXPORT int32_t VDI_CALL VDI_OpenPort(int32_t port);
/* The number of FTDI devices attached: ports 1 to this count. */
VDI_EXPORT int32_t VDI_CALL VDI_PortCount(void);
/* The description of port number port, while no port is open; returns its length. */
VDI_EXPORT int32_t VDI_CALL VDI_PortName(int32_t port, char* buffer, int32_t size);
/* Firmware upload: 1 to 99 percent, 100 while the node confirms, 0 done, negative failed. */
VDI_EXPORT int32_t VDI_CALL VDI_ProgState(void);
/* Starts uploading the firmware file at path to the node on the open port; 0 once started. */
VDI_EXPORT int32_t VDI_CALL VDI_Reprogram(const char* path);
/* Same as VDI_FreePort; sends nothing to the node. */
VDI_EXPORT int32_t VDI_CALL VDI_Reset(void);
/* Writes the library's version "0.02.005"; returns 8. */
VDI_EXPORT int32_t VDI_CALL VDI_Version(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* VORNDI32_H */
