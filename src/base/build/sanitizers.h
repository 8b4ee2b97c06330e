#pragma once

// QUORV_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, under gcc (which defines __SANITIZE_ADDRESS__) and
// clang (which reports it through __has_feature) alike, and 0 otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define QUORV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORV_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QUORV_ADDRESS_SANITIZER
#define QUORV_ADDRESS_SANITIZER 0
#endif
