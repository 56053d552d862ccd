#pragma once
// Limits the size of the files this process may write while it lives: a
// write past the limit fails (SIGXFSZ is ignored meanwhile).
#include <csignal>
#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &_before) != 0)
            return;
        rlimit limited = _before;
        limited.rlim_cur = bytes;
        _old_handler = std::signal(SIGXFSZ, SIG_IGN);
        _ok = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        if (_ok)
            ::setrlimit(RLIMIT_FSIZE, &_before);
        if (_old_handler != SIG_ERR)
            std::signal(SIGXFSZ, _old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return _ok; }

private:
    rlimit _before{};
    void (*_old_handler)(int) = SIG_ERR;
    bool _ok = false;
};
