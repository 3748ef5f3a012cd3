// A streaming SHA-256 over bytes handed to it piece by piece, giving the digest
// text the daemon uses: "sha256:" and 64 lower-case hex digits.
//
// Thread safety: a Sha256Digester is used by one thread at a time.

#ifndef FERROBAKE_IMPORT_DIGESTER_H_
#define FERROBAKE_IMPORT_DIGESTER_H_

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ferrobake {

class Sha256Digester {
 public:
  Sha256Digester();
  ~Sha256Digester();
  Sha256Digester(const Sha256Digester&) = delete;
  Sha256Digester& operator=(const Sha256Digester&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far.  The digester may go on taking
  // bytes afterwards.
  std::string Digest() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The digest text of bytes.
std::string Sha256Of(std::string_view bytes);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_DIGESTER_H_
