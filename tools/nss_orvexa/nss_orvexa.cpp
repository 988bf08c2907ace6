// libnss_orvexa.so.2: directory users' accounts for glibc's name service
// switch ("orvexa" after "files" on the passwd, group and shadow lines of
// /etc/nsswitch.conf), from the cache the agent publishes in /run and, for a
// user asked for by name that the cache does not hold, from the agent itself.
// No enumeration (getpwent and friends): the cache is not a full list.
#include "tools/nss_orvexa/nss_lookup.h"

#define ORVEXA_NSS_EXPORT extern "C" __attribute__((visibility("default")))

using orvexa::nss::ModuleSources;

ORVEXA_NSS_EXPORT nss_status _nss_orvexa_getpwnam_r(const char* name, passwd* pwd, char* buf, size_t len,
                                                    int* errnop) {
  return orvexa::nss::GetPwNam(ModuleSources(), name, pwd, buf, len, errnop);
}

ORVEXA_NSS_EXPORT nss_status _nss_orvexa_getpwuid_r(uid_t uid, passwd* pwd, char* buf, size_t len, int* errnop) {
  return orvexa::nss::GetPwUid(ModuleSources(), uid, pwd, buf, len, errnop);
}

ORVEXA_NSS_EXPORT nss_status _nss_orvexa_getgrnam_r(const char* name, group* grp, char* buf, size_t len,
                                                    int* errnop) {
  return orvexa::nss::GetGrNam(ModuleSources(), name, grp, buf, len, errnop);
}

ORVEXA_NSS_EXPORT nss_status _nss_orvexa_getgrgid_r(gid_t gid, group* grp, char* buf, size_t len, int* errnop) {
  return orvexa::nss::GetGrGid(ModuleSources(), gid, grp, buf, len, errnop);
}

ORVEXA_NSS_EXPORT nss_status _nss_orvexa_getspnam_r(const char* name, spwd* sp, char* buf, size_t len,
                                                    int* errnop) {
  return orvexa::nss::GetSpNam(ModuleSources(), name, sp, buf, len, errnop);
}

ORVEXA_NSS_EXPORT nss_status _nss_orvexa_initgroups_dyn(const char* user, gid_t group, long* start, long* size,
                                                        gid_t** groupsp, long limit, int* errnop) {
  return orvexa::nss::InitGroupsDyn(ModuleSources(), user, group, start, size, groupsp, limit, errnop);
}
