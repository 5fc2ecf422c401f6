#pragma once
// A large buffer that file reads are copied into, starting on a page boundary.
//
// A buffer of a mebibyte from the general allocator gets a mapping of its own, and its data
// starts just past the allocator's header, 16 bytes into a page: the kernel's copy from the page
// cache then stores every line 16 bytes off the page it loads from, which some machines pay for
// on every read. A page-aligned buffer never meets it, wherever the allocator puts it. Every
// large read buffer of the program is one of these.

#include <cstddef>
#include <memory>
#include <new>

namespace velk::socle {

class TamponLecture {
public:
    static constexpr std::size_t ALIGNEMENT = 4096;

    // The bytes are left as they come: a read fills them.
    explicit TamponLecture(std::size_t taille)
        : octets_(static_cast<unsigned char*>(
              ::operator new (taille == 0 ? 1 : taille, std::align_val_t{ALIGNEMENT}))),
          taille_(taille) {}

    unsigned char* data() { return octets_.get(); }
    const unsigned char* data() const { return octets_.get(); }
    std::size_t size() const { return taille_; }

private:
    struct Liberation {
        void operator()(unsigned char* p) const {
            ::operator delete (p, std::align_val_t{ALIGNEMENT});
        }
    };
    std::unique_ptr<unsigned char, Liberation> octets_;
    std::size_t taille_;
};

} // namespace velk::socle
