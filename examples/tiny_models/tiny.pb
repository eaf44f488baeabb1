

inputPlaceholder

outputIdentityinput"