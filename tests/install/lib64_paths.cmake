# SPDX-License-Identifier: Apache-2.0
# Included by the consumer project after its project() call: find_package
# looks in lib64 folders, as it does on RPM-based systems.
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS TRUE)
