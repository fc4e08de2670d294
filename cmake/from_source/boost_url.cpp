// The library compiled into this build, with its compiler and standard library.
#include <boost/url/src.hpp>
