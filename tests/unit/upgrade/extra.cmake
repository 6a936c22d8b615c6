# The SFTP download tests share the test user and sshd set-up of the task tests.
set(olvu_test_props RESOURCE_LOCK sshd)
