#include "http_client.hpp"
