// The desktop program's libcurl, loaded when the program first calls into it
// rather than by the dynamic loader before main. libcurl brings some thirty
// shared libraries of its own (TLS, Kerberos, LDAP, SSH, ...); relocating
// them at start would delay the first window, which needs none of them.
//
// The watcher's code calls libcurl as usual; this object file, linked into
// resume-automation only, defines each function the watcher uses. The first
// call opens libcurl.so.4 and looks up the real functions; every call is then
// passed on unchanged. Linked with --as-needed, the program no longer names
// libcurl among its libraries. The headless watcher and the tests link
// libcurl directly.
//
// A libcurl that cannot be loaded ends the program with the loader's reason,
// as a missing library did before main.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr const char* LIBRARY = "libcurl.so.4";

struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_mime_init) mime_init = nullptr;
    decltype(&curl_mime_free) mime_free = nullptr;
    decltype(&curl_mime_addpart) mime_addpart = nullptr;
    decltype(&curl_mime_data_cb) mime_data_cb = nullptr;
    decltype(&curl_mime_headers) mime_headers = nullptr;
    decltype(&curl_mime_type) mime_type = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
};

[[noreturn]] void give_up(const char* why) {
    std::fprintf(stderr, "resume-automation: error while loading shared libraries: %s\n",
                 why != nullptr ? why : LIBRARY);
    std::fflush(stderr);
    std::_Exit(127);
}

template <typename Function>
void resolve(void* library, const char* symbol, Function& slot) {
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        give_up(dlerror());
    }
    slot = reinterpret_cast<Function>(address);
}

// Never unloaded: handles may be cleaned up by threads that outlive main.
const Curl& curl() {
    static Curl* loaded = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            give_up(dlerror());
        }
        auto* table = new Curl;
        resolve(library, "curl_global_init", table->global_init);
        resolve(library, "curl_easy_init", table->easy_init);
        resolve(library, "curl_easy_cleanup", table->easy_cleanup);
        resolve(library, "curl_easy_perform", table->easy_perform);
        resolve(library, "curl_easy_setopt", table->easy_setopt);
        resolve(library, "curl_easy_getinfo", table->easy_getinfo);
        resolve(library, "curl_easy_strerror", table->easy_strerror);
        resolve(library, "curl_free", table->free);
        resolve(library, "curl_mime_init", table->mime_init);
        resolve(library, "curl_mime_free", table->mime_free);
        resolve(library, "curl_mime_addpart", table->mime_addpart);
        resolve(library, "curl_mime_data_cb", table->mime_data_cb);
        resolve(library, "curl_mime_headers", table->mime_headers);
        resolve(library, "curl_mime_type", table->mime_type);
        resolve(library, "curl_slist_append", table->slist_append);
        resolve(library, "curl_slist_free_all", table->slist_free_all);
        resolve(library, "curl_url", table->url);
        resolve(library, "curl_url_cleanup", table->url_cleanup);
        resolve(library, "curl_url_get", table->url_get);
        resolve(library, "curl_url_set", table->url_set);
        loaded = table;
    });
    return *loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    return curl().global_init(flags);
}

CURL* curl_easy_init(void) {
    return curl().easy_init();
}

void curl_easy_cleanup(CURL* handle) {
    curl().easy_cleanup(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
    return curl().easy_perform(handle);
}

// The option's number says the type of its one argument, as libcurl itself
// reads it: a long, an object pointer, a function pointer, a curl_off_t or a
// blob pointer.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        const long value = va_arg(arguments, long);
        code = curl().easy_setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        void* value = va_arg(arguments, void*);
        code = curl().easy_setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)(void);
        const AnyFunction value = va_arg(arguments, AnyFunction);
        code = curl().easy_setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_BLOB) {
        const curl_off_t value = va_arg(arguments, curl_off_t);
        code = curl().easy_setopt(handle, option, value);
    } else {
        void* value = va_arg(arguments, void*);
        code = curl().easy_setopt(handle, option, value);
    }
    va_end(arguments);
    return code;
}

// Every kind of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list arguments;
    va_start(arguments, info);
    void* where = va_arg(arguments, void*);
    va_end(arguments);
    return curl().easy_getinfo(handle, info, where);
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().easy_strerror(code);
}

void curl_free(void* pointer) {
    curl().free(pointer);
}

curl_mime* curl_mime_init(CURL* handle) {
    return curl().mime_init(handle);
}

void curl_mime_free(curl_mime* mime) {
    curl().mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    return curl().mime_addpart(mime);
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read,
                           curl_seek_callback seek, curl_free_callback free_data, void* data) {
    return curl().mime_data_cb(part, size, read, seek, free_data, data);
}

CURLcode curl_mime_headers(curl_mimepart* part, struct curl_slist* headers, int take_ownership) {
    return curl().mime_headers(part, headers, take_ownership);
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
    return curl().mime_type(part, type);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    return curl().slist_append(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
    curl().slist_free_all(list);
}

CURLU* curl_url(void) {
    return curl().url();
}

void curl_url_cleanup(CURLU* handle) {
    curl().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return curl().url_get(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return curl().url_set(handle, what, part, flags);
}

}  // extern "C"
