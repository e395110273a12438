# The Ansible collection (dist/ansible): its unit tests, ansible-test sanity
# (offline, on Debian's tools), the archive ansible-galaxy builds, and a
# rollout over simulated stations. Debian's Python runs them, whatever else
# is first in PATH; a program missing on the machine makes them skip (77).
set(UPDATER_COLLECTION_DIR ${PROJECT_SOURCE_DIR}/dist/ansible/ansible_collections/tessaroid/firmware)
set(UPDATER_SYSTEM_PATH "PATH=/usr/sbin:/usr/bin:/sbin:/bin")

add_test(NAME test_ansible_units
  COMMAND /usr/bin/python3 -m unittest discover -s ${UPDATER_COLLECTION_DIR}/tests/unit)
add_test(NAME test_ansible_sanity
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ansible/sanity_offline.py sanity --python 3.11
  WORKING_DIRECTORY ${UPDATER_COLLECTION_DIR})
add_test(NAME test_ansible_galaxy
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ansible/test_galaxy_archive.py)
set_tests_properties(test_ansible_units test_ansible_sanity test_ansible_galaxy PROPERTIES
  TIMEOUT 180 SKIP_RETURN_CODE 77
  ENVIRONMENT "${UPDATER_SYSTEM_PATH};UPDATER_COLLECTION_DIR=${UPDATER_COLLECTION_DIR};UPDATER_ARCHIVE_DIR=${PROJECT_BINARY_DIR}/dist/ansible")

# As root: sshd in each station's namespace drops privileges to its own user.
add_test(NAME test_ansible_rollout
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ansible/test_ansible_rollout.py)
set_tests_properties(test_ansible_rollout PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
  ENVIRONMENT "${UPDATER_SYSTEM_PATH};UPDATER_COLLECTION_DIR=${UPDATER_COLLECTION_DIR};UPDATER_BUILD_DIR=${PROJECT_BINARY_DIR}")
