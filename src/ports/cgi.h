// The CGI start-up step: system/options/cgi from the environment.
#pragma once

void load_cgi_environment();
