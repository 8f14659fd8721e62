/* The configuration header of CPython 3.13 for Windows x64, for building
 * extension modules with mingw-w64 against the official Windows interpreter
 * (built with MSVC, shipped without headers). Every other header is the same
 * on all platforms; this one describes the interpreter's build: a Windows
 * target, the interpreter in a DLL whose functions are imported, and the
 * sizes of the LLP64 model. Only what the public headers consult is here. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define MS_WIN32 1
#define MS_WIN64 1
#define MS_WINDOWS 1
#define MS_WINDOWS_DESKTOP 1
#define NT_THREADS 1

/* python313.dll exports the API; an extension imports it. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL 1

/* LLP64: long stays 32 bits, pointers and sizes are 64. The type is spelt
 * long long since no system header has defined __int64 yet. */
typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1
#define PY_SSIZE_T_MAX 0x7fffffffffffffffLL
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_FPOS_T 8
#define SIZEOF__BOOL 1
#define SIZEOF_HKEY 8
/* MSVC's max_align_t is 8 bytes (GCC's would be 16). */
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_LONG_LONG 1

#define HAVE_WCHAR_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
/* No pid_t here: mingw-w64's headers declare it. */

#define PLATFORM "win32"

#endif
