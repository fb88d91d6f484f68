#pragma once

#include <cstddef>
#include <cstdint>

// libcurl, loaded on first use: most commands never speak HTTP, and the library brings
// its TLS, Kerberos, LDAP and SSH libraries along, which every start would otherwise pay
// to load. Only what the HTTP layers call is declared here, with the values of libcurl's
// stable ABI (soname libcurl.so.4); the library is never unloaded.
namespace lorvane::providers::curl {

struct Easy;
struct Share;
struct Url;
struct Slist;

using Code = int;             // CURLcode
using ShareCode = int;        // CURLSHcode
using UrlCode = int;          // CURLUcode
using Offset = std::int64_t;  // curl_off_t

inline constexpr Code kOk = 0;
inline constexpr Code kUrlMalformat = 3;
inline constexpr Code kNotBuiltIn = 4;
inline constexpr Code kWriteError = 23;
inline constexpr Code kAbortedByCallback = 42;
inline constexpr Code kBadFunctionArgument = 43;

inline constexpr std::size_t kErrorSize = 256;  // CURL_ERROR_SIZE

// Easy options: the kind of value (long 0, pointer 10000, function 20000, offset 30000)
// plus the option's number.
enum Option : int {
    kOptWriteData = 10001,
    kOptUrl = 10002,
    kOptErrorBuffer = 10010,
    kOptWriteFunction = 20011,
    kOptPostFields = 10015,
    kOptUserAgent = 10018,
    kOptLowSpeedLimit = 19,
    kOptLowSpeedTime = 20,
    kOptHttpHeader = 10023,
    kOptHeaderData = 10029,
    kOptNoProgress = 43,
    kOptPost = 47,
    kOptFollowLocation = 52,
    kOptXferInfoData = 10057,
    kOptMaxRedirs = 68,
    kOptConnectTimeout = 78,
    kOptHeaderFunction = 20079,
    kOptNoSignal = 99,
    kOptShare = 10100,
    kOptPostFieldSizeLarge = 30120,
    kOptTimeoutMs = 155,
    kOptXferInfoFunction = 20219,
    kOptSuppressConnectHeaders = 265,
    kOptCurlu = 10282,
    kOptProtocolsStr = 10318,
    kOptRedirProtocolsStr = 10319,
};

inline constexpr int kInfoResponseCode = 0x200000 + 2;  // a long

enum ShareOption : int {
    kShareShare = 1,
    kShareLockFunction = 3,
    kShareUnlockFunction = 4,
    kShareUserData = 5,
};

// curl_lock_data: the kinds of data a share handle asks to lock.
inline constexpr int kLockDns = 3;
inline constexpr int kLockSslSession = 4;
inline constexpr int kLockConnect = 5;

inline constexpr int kUrlPartUrl = 0;
inline constexpr int kUrlPartScheme = 1;
inline constexpr unsigned kUrlNonSupportScheme = 1u << 3;

using LockFunction = void (*)(Easy*, int data, int access, void* user);
using UnlockFunction = void (*)(Easy*, int data, void* user);

// The functions, resolved once. The variadic ones take a long, a pointer, a function
// pointer or an Offset, as the option's kind says.
struct Api {
    Easy* (*easy_init)();
    void (*easy_cleanup)(Easy*);
    Code (*easy_setopt)(Easy*, Option, ...);
    Code (*easy_perform)(Easy*);
    Code (*easy_getinfo)(Easy*, int, ...);
    const char* (*easy_strerror)(Code);
    Slist* (*slist_append)(Slist*, const char*);
    void (*slist_free_all)(Slist*);
    Share* (*share_init)();
    ShareCode (*share_setopt)(Share*, ShareOption, ...);
    ShareCode (*share_cleanup)(Share*);
    const char* (*share_strerror)(ShareCode);
    Url* (*url)();
    void (*url_cleanup)(Url*);
    UrlCode (*url_set)(Url*, int part, const char* content, unsigned flags);
    UrlCode (*url_get)(const Url*, int part, char** content, unsigned flags);
    const char* (*url_strerror)(UrlCode);
    void (*free)(void*);
};

// The library, loaded and globally initialised on the first call (thread-safe). Throws
// AppError Provider naming the library and the loader's or libcurl's reason.
const Api& api();

}  // namespace lorvane::providers::curl
