#pragma once

#include <memory>

namespace cvk {

// Frees a C library's handle with the library's own function.
template <auto free_fn> struct HandleFree {
  template <typename T> void operator()(T* handle) const { free_fn(handle); }
};

// An owned C handle, freed with `free_fn` when it goes away: Handle<CURL, curl_easy_cleanup>.
template <typename T, auto free_fn> using Handle = std::unique_ptr<T, HandleFree<free_fn>>;

} // namespace cvk
