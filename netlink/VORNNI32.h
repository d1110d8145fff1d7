/* VORNNI32: the C interface of the network link library (ten exports, 32-bit integers). */
#ifndef VORNNI32_H
#define VORNNI32_H

#include <stdint.h>

/* The system's standard calling convention on 32-bit Windows; elsewhere the default one. */
#if defined(_WIN32) && !defined(_WIN64)
#define VNI_CALL __stdcall
#else
#define VNI_CALL
#endif

#if defined(_WIN32)
#ifdef VORNNI32_BUILDING
#define VNI_API /* exported by VORNNI32.def, under the undecorated names only */
#else
#define VNI_API __declspec(dllimport)
#endif
#else
#define VNI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A result of 0 or more is success; a negative result is a link failure whose text
   VNI_LastError hands out. */

/* buffer[0 .. *length-1]: command code and data in; the reply data out (buffer of at least 527
   bytes), its count in *length. Returns the node's status byte. */
VNI_API int32_t VNI_CALL VNI_Command(uint8_t* buffer, int32_t* length);
VNI_API int32_t VNI_CALL VNI_FreePort(void);
VNI_API int32_t VNI_CALL VNI_LastError(char* buffer, int32_t size);
/* address: the node's IPv4 address a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d. Returns 1. */
VNI_API int32_t VNI_CALL VNI_OpenPort(int32_t address);
VNI_API int32_t VNI_CALL VNI_PortCount(void);
VNI_API int32_t VNI_CALL VNI_PortName(int32_t port, char* buffer, int32_t size);
VNI_API int32_t VNI_CALL VNI_ProgState(void);
VNI_API int32_t VNI_CALL VNI_Reprogram(const char* path);
VNI_API int32_t VNI_CALL VNI_Reset(void);
VNI_API int32_t VNI_CALL VNI_Version(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* VORNNI32_H */
