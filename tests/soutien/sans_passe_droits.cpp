#include "soutien/sans_passe_droits.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velk::soutien {

namespace {

// Drops the capabilities from the calling thread alone (the raw call: the C library's wrappers
// for identities act on every thread). The permitted set is left as it is.
bool abandonner_passe_droits() {
    __user_cap_header_struct entete{};
    entete.version = _LINUX_CAPABILITY_VERSION_3;
    entete.pid = 0;
    __user_cap_data_struct donnees[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &entete, donnees) != 0) {
        ADD_FAILURE() << "capget : " << std::strerror(errno);
        return false;
    }
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        donnees[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    if (::syscall(SYS_capset, &entete, donnees) != 0) {
        ADD_FAILURE() << "capset : " << std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

void sans_passe_droits(const std::function<void()>& travail) {
    std::exception_ptr erreur;
    std::thread fil([&] {
        try {
            if (abandonner_passe_droits()) {
                travail();
            }
        } catch (...) {
            erreur = std::current_exception();
        }
    });
    fil.join();
    if (erreur) {
        std::rethrow_exception(erreur);
    }
}

} // namespace velk::soutien
