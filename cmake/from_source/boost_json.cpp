// The library compiled into this build, with its compiler and standard library.
#include <boost/json/src.hpp>
