# Sourced by the setup scripts: installs Debian packages as needed.
# apt-get runs as root: directly when the script is root, else through sudo.

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# install_packages PACKAGE...: installs those of PACKAGE... that are not
# installed yet; quick, and touches nothing, when all are. Fails as apt-get
# does.
install_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
