/* D2XX-shaped driver interface: the FTDI driver functions the USB link uses, with its types. */
#ifndef KELT_D2XX_H
#define KELT_D2XX_H

/*
 * On Windows these functions come from FTDI's own driver library (ftd2xx.dll), called with
 * the system's standard calling convention. Elsewhere the d2xx library of this tree provides
 * them over libftdi1 (real chips) and Unix-domain sockets (virtual devices).
 */

#ifdef _WIN32
#define FT_API __stdcall
/* A test double of the driver library defines KELT_D2XX_EXPORTS and exports the functions. */
#ifdef KELT_D2XX_EXPORTS
#define FT_IMPORT __declspec(dllexport)
#else
#define FT_IMPORT __declspec(dllimport)
#endif
typedef unsigned long FT_STATUS;
typedef unsigned long FT_DWORD;
typedef unsigned short FT_WORD;
#else
#include <stdint.h>
#define FT_API
#define FT_IMPORT
typedef uint32_t FT_STATUS;
typedef uint32_t FT_DWORD;
typedef uint16_t FT_WORD;
#endif

typedef void* FT_HANDLE;

/* Status values, as the driver reports them. */
enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_OTHER_ERROR = 18
};

/* FT_ListDevices flags. */
#define FT_LIST_NUMBER_ONLY 0x80000000u
#define FT_LIST_BY_INDEX 0x40000000u
#define FT_LIST_ALL 0x20000000u
#define FT_OPEN_BY_SERIAL_NUMBER 1u
#define FT_OPEN_BY_DESCRIPTION 2u

/* FT_Purge mask bits. */
#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

/* Size of the description field that FT_ListDevices fills, NUL included. */
#define FT_DESCRIPTION_SIZE 64
/* Size of the serial number field that FT_ListDevices fills, NUL included. */
#define FT_SERIAL_NUMBER_SIZE 16

#ifdef __cplusplus
extern "C" {
#endif

/*
 * FT_LIST_NUMBER_ONLY: arg1 points to a FT_DWORD that receives the number of devices.
 * FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION: arg1 is the device index (cast to a pointer),
 * arg2 a buffer of FT_DESCRIPTION_SIZE bytes that receives the NUL-terminated description.
 * FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER: the same with the serial number (empty for a
 * device without one), into a buffer of FT_SERIAL_NUMBER_SIZE bytes.
 */
FT_IMPORT FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, FT_DWORD flags);
FT_IMPORT FT_STATUS FT_API FT_Open(int device_index, FT_HANDLE* handle);
/* FT_OPEN_BY_SERIAL_NUMBER: arg is the NUL-terminated serial number; the first device listed
   with it is opened. FT_OPEN_BY_DESCRIPTION: the same by description. */
FT_IMPORT FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle);
FT_IMPORT FT_STATUS FT_API FT_Close(FT_HANDLE handle);
FT_IMPORT FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD bytes_to_read,
                                   FT_DWORD* bytes_returned);
FT_IMPORT FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD bytes_to_write,
                                    FT_DWORD* bytes_written);
FT_IMPORT FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask);
/* Time-outs in milliseconds; a read time-out of 0 waits until every byte asked for came. */
FT_IMPORT FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD read_timeout,
                                          FT_DWORD write_timeout);
FT_IMPORT FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx_bytes);
FT_IMPORT FT_STATUS FT_API FT_Reload(FT_WORD vendor_id, FT_WORD product_id);
/* The latency timer as the device reports it (a chip: read back from the chip). */
FT_IMPORT FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* ms);

#ifdef __cplusplus
}
#endif

#endif /* KELT_D2XX_H */
