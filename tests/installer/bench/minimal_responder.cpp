// The thinnest FastCGI responder: libfcgi's accept loop writing the same
// bytes to every request, read once from the file named by the argument.
// The yardstick for the installer's cost per request behind the same nginx.
#define NO_FCGI_DEFINES
#include <fcgi_stdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

int
main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	int fd = open(argv[1], O_RDONLY);
	if (fd == -1)
		return 1;
	std::string reply;
	char buf[8192];
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		reply.append(buf, static_cast<size_t>(n));
	close(fd);
	while (FCGI_Accept() >= 0)
		FCGI_fwrite(reply.data(), 1, reply.size(), FCGI_stdout);
	return 0;
}
