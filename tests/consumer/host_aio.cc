// The host's own "aio" library.
int host_aio() { return 1; }
