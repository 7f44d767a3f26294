#pragma once
// libcurl, with the thirty-odd libraries it pulls in, costs a program start about as much
// as everything else before main together. Where it is a shared library it is therefore
// loaded on demand, on the first call of one of its functions, and a program that will
// need it soon may start loading it early on a thread of its own, beside its other work.

// Starts loading libcurl in the background, once; the first call into it waits for that.
// Nothing where libcurl is part of the program itself.
void preload_curl();
